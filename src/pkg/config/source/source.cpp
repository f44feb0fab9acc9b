/*
 * Merges proxy and visitor records from a config source and an optional store into one pair of
 * lists. ConfigSource::ReplaceAll checks names and swaps in whole new maps, and BaseSource::Load
 * clones the entries that are not disabled. Aggregator::Load asks the sources in turn, the store
 * last, so on a shared name the store's record wins. Sources and aggregator each guard their state
 * with their own mu_.
 */
#include "pkg/config/source/source.h"
#include "base/mutex.h"

#include <mutex>
#include <vector>

#include "base/format.h"
#include "pkg/config/source/store.h"

namespace qev::config::source {

std::pair<std::string, base::Error> BaseSource::ValidateProxyName(
    const std::shared_ptr<v1::ProxyConfigurer>& proxy) {
  if (proxy == nullptr) return {"", base::NewError("proxy cannot be nil")};
  const std::string& name = proxy->GetBaseConfig()->Name;
  if (name.empty()) return {"", base::NewError("proxy name cannot be empty")};
  return {name, {}};
}

std::pair<std::string, base::Error> BaseSource::ValidateVisitorName(
    const std::shared_ptr<v1::VisitorConfigurer>& visitor) {
  if (visitor == nullptr) return {"", base::NewError("visitor cannot be nil")};
  const std::string& name = visitor->GetBaseConfig()->Name;
  if (name.empty()) return {"", base::NewError("visitor name cannot be empty")};
  return {name, {}};
}

// All or nothing: one null entry gives empty lists and an error, and clones made so far are
// dropped.
std::tuple<ProxyList, VisitorList, base::Error> BaseSource::CloneConfigurers(
    const ProxyList& proxies, const VisitorList& visitors) {
  ProxyList proxy_copies;
  VisitorList visitor_copies;
  proxy_copies.reserve(proxies.size());
  visitor_copies.reserve(visitors.size());
  for (const auto& p : proxies) {
    if (p == nullptr) return {{}, {}, base::NewError("proxy cannot be nil")};
    proxy_copies.push_back(p->Clone());
  }
  for (const auto& v : visitors) {
    if (v == nullptr) return {{}, {}, base::NewError("visitor cannot be nil")};
    visitor_copies.push_back(v->Clone());
  }
  return {std::move(proxy_copies), std::move(visitor_copies), {}};
}

std::tuple<ProxyList, VisitorList, base::Error> BaseSource::Load() const {
  base::ReaderLock lock(mu_);
  ProxyList proxies;
  VisitorList visitors;
  for (const auto& [name, p] : proxies_) {
    // An unset Enabled counts as true. Disabled records stay in the map and are just left out of
    // the result.
    if (p->GetBaseConfig()->Enabled.value_or(true)) proxies.push_back(p);
  }
  for (const auto& [name, v] : visitors_) {
    if (v->GetBaseConfig()->Enabled.value_or(true)) visitors.push_back(v);
  }
  // The clones are made before the lock is released, as the return value is built before locals
  // are destroyed.
  return CloneConfigurers(proxies, visitors);
}

base::Error ConfigSource::ReplaceAll(const ProxyList& proxies, const VisitorList& visitors) {
  base::WriterLock lock(mu_);
  // New maps are filled first and moved in at the end, so a bad entry anywhere, even the last
  // visitor, leaves the old contents whole.
  ProxyMap new_proxies;
  for (const auto& p : proxies) {
    auto [name, err] = ValidateProxyName(p);
    if (err) return err;
    // A repeated name is not an error; the later record replaces the earlier one.
    new_proxies[name] = p;
  }
  VisitorMap new_visitors;
  for (const auto& v : visitors) {
    auto [name, err] = ValidateVisitorName(v);
    if (err) return err;
    new_visitors[name] = v;
  }
  proxies_ = std::move(new_proxies);
  visitors_ = std::move(new_visitors);
  return {};
}

std::shared_ptr<ConfigSource> NewConfigSource() {
  return std::make_shared<ConfigSource>();
}

// A null store is accepted and detaches the current one, since Load skips null sources. The
// parameter type is qualified because inside the class the name StoreSource finds the accessor.
void Aggregator::SetStoreSource(std::shared_ptr<source::StoreSource> store) {
  base::WriterLock lock(mu_);
  store_ = std::move(store);
}

std::shared_ptr<ConfigSource> Aggregator::ConfigSource() const {
  base::ReaderLock lock(mu_);
  return config_;
}

std::shared_ptr<StoreSource> Aggregator::StoreSource() const {
  base::ReaderLock lock(mu_);
  return store_;
}

std::tuple<ProxyList, VisitorList, base::Error> Aggregator::Load() const {
  std::vector<std::shared_ptr<const Source>> sources;
  {
    // Only the pointers are taken under this lock. The shared ownership keeps a source alive if
    // SetStoreSource replaces it while it is being loaded.
    base::ReaderLock lock(mu_);
    if (config_) sources.push_back(config_);
    if (store_) sources.push_back(store_);
  }
  if (sources.empty()) return {{}, {}, base::NewError("no sources configured")};
  std::map<std::string, std::shared_ptr<v1::ProxyConfigurer>> proxies;
  std::map<std::string, std::shared_ptr<v1::VisitorConfigurer>> visitors;
  for (const auto& source : sources) {
    auto [p, v, err] = source->Load();
    if (err) return {{}, {}, base::Errorf("load source: %w", err)};
    // With a and b from the config and b and c from the store, the result is a, the store's b, and
    // c.
    for (auto& record : p) proxies[record->GetBaseConfig()->Name] = std::move(record);
    for (auto& record : v) visitors[record->GetBaseConfig()->Name] = std::move(record);
  }
  // The maps keep their names in byte order, a name before the longer names it begins.
  std::tuple<ProxyList, VisitorList, base::Error> out;
  for (auto& [name, record] : proxies) std::get<0>(out).push_back(std::move(record));
  for (auto& [name, record] : visitors) std::get<1>(out).push_back(std::move(record));
  return out;
}

std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<ConfigSource> config) {
  return std::make_shared<Aggregator>(config ? std::move(config) : NewConfigSource());
}

}  // namespace qev::config::source
