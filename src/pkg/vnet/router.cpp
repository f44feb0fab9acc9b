/*
 * Finds the stream for a packet, either by scanning networks for its destination or by looking up
 * the text of its source address. Lookups return their own copy of the stream pointer, so the
 * result stays usable after the lock is released. Removals compare the stream as well, so a stream
 * that was replaced can't take away its successor's entry.
 */
#include "pkg/vnet/router.h"
#include "base/mutex.h"

#include "base/format.h"

namespace qev::vnet {

void clientRouter::addRoute(const std::string& name, std::vector<IPNet> routes,
                            base::ConnPtr conn) {
  base::WriterLock lock(mu_);
  routes_[name] = routeElement{std::move(routes), std::move(conn)};
}

ConnLookup clientRouter::findConn(const base::IP& ip) const {
  base::ReaderLock lock(mu_);
  // Entries are visited in name order and the first match wins, whatever its prefix length.
  for (const auto& [name, element] : routes_) {
    for (const IPNet& net : element.routes) {
      if (net.Contains(ip)) return {element.conn, {}};
    }
  }
  return {nullptr, base::Errorf("no route found for destination %s", ip.String())};
}

bool clientRouter::delRoute(const std::string& name, const base::ConnPtr& conn) {
  base::WriterLock lock(mu_);
  auto it = routes_.find(name);
  if (it == routes_.end() || it->second.conn != conn) return false;
  routes_.erase(it);
  return true;
}

void clientRouter::removeConnRoute(const base::ConnPtr& conn) {
  base::WriterLock lock(mu_);
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (it->second.conn == conn) {
      routes_.erase(it);
      // The erased iterator is invalid, so the loop must not advance it.
      return;
    }
  }
}

ConnLookup serverRouter::findConnBySrc(const base::IP& ip) const {
  base::ReaderLock lock(mu_);
  auto it = srcIPConns_.find(ip.String());
  if (it == srcIPConns_.end()) {
    return {nullptr, base::Errorf("no route found for source %s", ip.String())};
  }
  return {it->second, {}};
}

void serverRouter::registerSrcIP(const base::IP& ip, const base::ConnPtr& conn) {
  const std::string key = ip.String();
  {
    base::ReaderLock lock(mu_);
    auto it = srcIPConns_.find(key);
    if (it != srcIPConns_.end() && it->second == conn) return;
  }
  // The read lock was released above and another task may have changed the entry, so it is looked
  // up again. A new address starts with a null pointer here.
  base::WriterLock lock(mu_);
  base::ConnPtr& held = srcIPConns_[key];
  if (held != conn) held = conn;
}

void serverRouter::cleanupConnIPs(const base::ConnPtr& conn) {
  base::WriterLock lock(mu_);
  // One stream can hold many addresses, so the whole table is scanned.
  std::erase_if(srcIPConns_, [&](const auto& entry) { return entry.second == conn; });
}

}  // namespace qev::vnet
