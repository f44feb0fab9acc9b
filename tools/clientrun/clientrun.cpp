/*
 * Turns configuration text or a configuration file into the options a tunnel client is created
 * from. Both entry points load strictly and then share one step, which prepares and validates the
 * proxies and visitors and wraps them in a source behind an aggregator. The file variant attaches
 * its store only after that step, because the aggregator has to exist first. Any failure ends the
 * work early and is reported in the result's `err`, so callers must check it before they use the
 * options.
 */
#include "tools/clientrun/clientrun.h"

#include "base/strings.h"
#include "pkg/config/file.h"
#include "pkg/config/load.h"
#include "pkg/config/source/source.h"
#include "pkg/config/source/store.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::tools::clientrun {
namespace {

namespace v1 = config::v1;

// Filters, completes and validates the records, and puts them into a config source.
LoadResult Finish(std::shared_ptr<v1::ClientCommonConfig> common, config::ProxyList proxies,
                  config::VisitorList visitors) {
  LoadResult out;
  std::tie(proxies, visitors) = config::FilterClientConfigurers(common.get(), proxies, visitors);
  config::CompleteProxyConfigurers(proxies);
  config::CompleteVisitorConfigurers(visitors);
  policy::security::UnsafeFeatures none;
  auto [warning, err] =
      v1::validation::ValidateAllClientConfig(common.get(), proxies, visitors, &none);
  // Taken over before the error check, so a failed validation still reports its warnings.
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
  out.options.Common = std::move(common);
  out.options.ConfigSourceAggregator = config::source::NewAggregator(source);
  out.options.UnsafeFeatures = none;
  return out;
}

}  // namespace

LoadResult LoadServiceOptions(std::string_view toml) {
  v1::ClientConfig all;
  if (base::Error err = config::LoadConfigure(toml, &all, true, "toml")) {
    LoadResult out;
    out.err = err;
    return out;
  }
  // Copies just the common part out of the full configuration; the proxies and visitors travel
  // separately.
  auto common = std::make_shared<v1::ClientCommonConfig>(all);
  (void)common->Complete();  // never fails
  config::ProxyList proxies;
  config::VisitorList visitors;
  for (const auto& p : all.Proxies) proxies.push_back(p.Config);
  for (const auto& v : all.Visitors) visitors.push_back(v.Config);
  return Finish(std::move(common), std::move(proxies), std::move(visitors));
}

LoadResult LoadServiceOptionsFromFile(const std::string& path) {
  auto [loaded, err] = config::LoadClientConfigResult(path, true);
  if (err) {
    LoadResult out;
    out.err = err;
    return out;
  }
  // `Common` is passed as a shared pointer copy, not moved, because its store settings are read
  // again below.
  LoadResult out = Finish(loaded.Common, std::move(loaded.Proxies), std::move(loaded.Visitors));
  if (out.err) return out;
  out.options.ConfigFilePath = path;
  if (loaded.Common->Store.IsEnabled()) {
    auto [store, store_err] =
        config::source::StoreSource::NewStoreSource({loaded.Common->Store.Path});
    if (store_err) {
      out.err = store_err;
      return out;
    }
    out.options.ConfigSourceAggregator->SetStoreSource(store);
  }
  return out;
}

}  // namespace qev::tools::clientrun
