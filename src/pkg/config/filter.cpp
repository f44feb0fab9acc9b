/*
 * Narrows the loaded proxies and visitors to those that should run, and completes records in
 * place. Filtering keeps the order of the input and leaves the input lists unchanged.
 */
#include <set>
#include <string>

#include "pkg/config/load.h"

namespace qev::config {

std::pair<ProxyList, VisitorList> FilterClientConfigurers(const v1::ClientCommonConfig* common,
                                                          const ProxyList& proxies,
                                                          const VisitorList& visitors) {
  std::set<std::string, std::less<>> start;
  if (common != nullptr) start.insert(common->Start.begin(), common->Start.end());
  // A record must pass both tests: an empty `start` (also when `common` is null) admits each name,
  // and an unset `Enabled` counts as true.
  auto keep = [&](const auto& record) {
    const auto* base = record->GetBaseConfig();
    if (!start.empty() && !start.contains(base->Name)) return false;
    return base->Enabled.value_or(true);
  };
  std::pair<ProxyList, VisitorList> out;
  for (const auto& p : proxies) {
    if (keep(p)) out.first.push_back(p);
  }
  for (const auto& v : visitors) {
    if (keep(v)) out.second.push_back(v);
  }
  return out;
}

void CompleteProxyConfigurers(const ProxyList& proxies) {
  for (const auto& p : proxies) p->Complete();
}

void CompleteVisitorConfigurers(const VisitorList& visitors) {
  for (const auto& v : visitors) v->Complete();
}

}  // namespace qev::config
