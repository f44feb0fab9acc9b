#include "tools/clientrun/clientrun.h"

#include "base/strings.h"
#include "pkg/config/load.h"
#include "pkg/config/source/source.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::tools::clientrun {

LoadResult LoadServiceOptions(std::string_view toml) {
  namespace v1 = config::v1;
  LoadResult out;
  v1::ClientConfig all;
  if (base::Error err = config::LoadConfigure(toml, &all, true, "toml")) {
    out.err = err;
    return out;
  }
  auto common = std::make_shared<v1::ClientCommonConfig>(all);
  common->Complete();
  config::ProxyList proxies;
  config::VisitorList visitors;
  for (const auto& p : all.Proxies) proxies.push_back(p.Config);
  for (const auto& v : all.Visitors) visitors.push_back(v.Config);
  std::tie(proxies, visitors) = config::FilterClientConfigurers(common.get(), proxies, visitors);
  config::CompleteProxyConfigurers(proxies);
  config::CompleteVisitorConfigurers(visitors);
  policy::security::UnsafeFeatures none;
  auto [warning, err] =
      v1::validation::ValidateAllClientConfig(common.get(), proxies, visitors, &none);
  if (warning) out.warnings = base::Split(warning.Error(), "\n");
  if (err) {
    out.err = err;
    return out;
  }
  auto source = config::source::NewConfigSource();
  if (base::Error err = source->ReplaceAll(proxies, visitors)) {
    out.err = err;
    return out;
  }
  out.options.Common = common;
  out.options.ConfigSourceAggregator = config::source::NewAggregator(source);
  out.options.UnsafeFeatures = none;
  return out;
}

}  // namespace qev::tools::clientrun
