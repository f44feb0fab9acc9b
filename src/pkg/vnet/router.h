// The two route tables of a controller.
//
// `clientRouter`: streams that lead to given destination networks, keyed by route name (the
// visitor's name); registered by visitors of the virtual network. `serverRouter`: source
// addresses learned from the packets that arrived on each server stream, so that answers to them
// go back the same way; the stream that delivered an address last holds it.
//
// Streams are told apart by object identity. Each table has its own reader/writer lock: lookups
// take the read side, changes the write side; no call holds both tables' locks. Every operation
// is safe from any number of tasks at once.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/vnet/packet.h"

namespace qev::vnet {

struct [[nodiscard]] ConnLookup {
  base::ConnPtr conn;
  base::Error err;
};

class clientRouter {
 public:
  // Stores `routes` and `conn` under `name`, replacing an older entry of that name without
  // closing its stream.
  void addRoute(const std::string& name, std::vector<IPNet> routes, base::ConnPtr conn);
  // The stream of the first network that contains `ip` ("no route found for destination %s").
  // When several entries contain it, any one may be chosen.
  ConnLookup findConn(const base::IP& ip) const;
  // Deletes the entry of `name` only when its stream is `conn`; true when it did.
  bool delRoute(const std::string& name, const base::ConnPtr& conn);
  // Deletes the first entry whose stream is `conn`.
  void removeConnRoute(const base::ConnPtr& conn);

 private:
  struct routeElement {
    std::vector<IPNet> routes;
    base::ConnPtr conn;
  };
  mutable base::SharedMutex mu_;
  std::map<std::string, routeElement> routes_ GUARDED_BY(mu_);
};

class serverRouter {
 public:
  // The stream that last delivered a packet from `ip` ("no route found for source %s").
  ConnLookup findConnBySrc(const base::IP& ip) const;
  // Makes `conn` the stream of `ip`; the steady state (same stream) takes only the read lock.
  void registerSrcIP(const base::IP& ip, const base::ConnPtr& conn);
  // Forgets every address of `conn`.
  void cleanupConnIPs(const base::ConnPtr& conn);

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, base::ConnPtr> srcIPConns_
      GUARDED_BY(mu_);  // keyed by the address's text form
};

}  // namespace qev::vnet
