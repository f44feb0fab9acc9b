/*
 * Turns a launcher configuration into a client service that can be run. The configuration is
 * written as TOML text, loaded, completed, filtered and validated, and the resulting records go
 * into an in-memory source that the service options refer to. The first step that fails ends the
 * build with its error. The factory repeats this for each configuration it is given, so services
 * do not share options.
 */
#include "internal/launcher/qevc/qevc.h"

#include "base/format.h"
#include "internal/launcher/console.h"
#include "pkg/config/load.h"
#include "pkg/config/source/source.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::launcher::qevc {
namespace {

// The client service as the supervisor sees it.
class ServiceAdapter : public TunnelService {
 public:
  // Shares ownership of the service, which therefore lives at least as long as the adapter.
  explicit ServiceAdapter(std::shared_ptr<client::Service> svc) : svc_(std::move(svc)) {}
  base::Error Run(const base::Context& ctx) override { return svc_->Run(ctx); }
  void GracefulClose(base::Duration drain) override { svc_->GracefulClose(drain); }

 private:
  std::shared_ptr<client::Service> svc_;
};

}  // namespace

// The options are filled in only after the last check has passed, so a result with an error
// carries default options.
OptionsResult BuildServiceOptions(const QEVCConfig& qevc, std::string_view default_server_name,
                                  Console& console) {
  namespace v1 = config::v1;
  OptionsResult out;
  v1::ClientConfig all;
  if (base::Error err = config::LoadConfigure(qevc.toTOML(default_server_name), &all,
                                              /*strict=*/true, "toml")) {
    out.err = base::Errorf("invalid generated config: %w", err);
    return out;
  }
  // A separate shared copy of the client-wide settings, because the options keep it after the
  // local `all` is gone.
  auto common = std::make_shared<v1::ClientCommonConfig>(all);
  if (base::Error err = common->Complete()) {
    out.err = base::Errorf("invalid common config: %w", err);
    return out;
  }
  // Filtering works on the bare proxy records, so they are taken out of their wrappers first.
  config::ProxyList proxies;
  for (const auto& p : all.Proxies) proxies.push_back(p.Config);
  // The generated text has no visitors.
  auto [kept_proxies, kept_visitors] =
      config::FilterClientConfigurers(common.get(), proxies, config::VisitorList{});
  // Completion runs after the filter, so dropped proxies are not touched, and before validation,
  // so the checks see the final values.
  config::CompleteProxyConfigurers(kept_proxies);
  config::CompleteVisitorConfigurers(kept_visitors);

  // The same empty set is used for validation and stored in the options, so the service runs under
  // the rules it was checked against.
  policy::security::UnsafeFeatures none = policy::security::NewUnsafeFeatures();
  auto [warning, err] =
      v1::validation::ValidateAllClientConfig(common.get(), kept_proxies, kept_visitors, &none);
  // A warning is printed and the build goes on; only `err` stops it.
  if (warning) console.Logf("WARNING: %v\n", warning.Error());
  if (err) {
    out.err = err;
    return out;
  }
  auto source = config::source::NewConfigSource();
  if (base::Error err = source->ReplaceAll(kept_proxies, kept_visitors)) {
    out.err = base::Errorf("failed to set config source: %w", err);
    return out;
  }
  out.options.Common = common;
  out.options.ConfigSourceAggregator = config::source::NewAggregator(source);
  out.options.UnsafeFeatures = none;
  return out;
}

TunnelServiceResult newTunnelService(const QEVCConfig& config, std::string_view default_server_name,
                                     Console& console) {
  OptionsResult built = BuildServiceOptions(config, default_server_name, console);
  // On either failure the service pointer is null and the error is set, so callers must test the
  // error first.
  if (built.err) return {nullptr, built.err};
  client::Service::Result made = client::Service::NewService(std::move(built.options));
  if (made.err) return {nullptr, made.err};
  return {std::make_shared<ServiceAdapter>(std::move(made.service)), base::Error()};
}

TunnelFactory NewTunnelFactory(std::string default_server_name, Console* console) {
  // The name is copied into the closure, while the console is kept as a plain pointer.
  return [default_server_name, console](const QEVCConfig& config) {
    return newTunnelService(config, default_server_name, *console);
  };
}

}  // namespace qev::launcher::qevc
