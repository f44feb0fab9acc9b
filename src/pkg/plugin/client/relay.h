// The plugins that relay a work connection to something else, each on the work connection's own
// task until the relay ends: "socks5" (a SOCKS5 server per connection), "tls2raw" (TLS ended
// here, the plain bytes sent to a TCP service) and "unix_domain_socket" (a Unix stream socket).
//
// They keep no per-connection state: `Close` does nothing, and connections being served end on
// their own. Their settings are read-only after construction, so `Handle` may run on any number
// of tasks at once. Warnings go to the logger of the proxy's context.
//
// tls2raw bounds its handshake to `kTLS2RawHandshakeTimeout`: a public client that never
// finishes it would otherwise hold its task for ever.
#pragma once

#include <memory>

#include "base/duration.h"
#include "pkg/config/v1/plugin.h"
#include "pkg/plugin/client/plugin.h"
#include "platform/socks5/server.h"
#include "platform/tls/tls.h"

namespace qev::plugin::client {

inline constexpr base::Duration kTLS2RawHandshakeTimeout = std::chrono::seconds(60);

class Socks5Plugin final : public Plugin {
 public:
  explicit Socks5Plugin(const config::v1::Socks5PluginOptions& opts);
  base::Error Close() override { return {}; }
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return std::string(config::v1::PluginSocks5); }

 private:
  platform::socks5::Server server_;
};

class TLS2RawPlugin final : public Plugin {
 public:
  TLS2RawPlugin(config::v1::TLS2RawPluginOptions opts, platform::tls::ServerConfig tlsConfig)
      : opts_(std::move(opts)), tlsConfig_(std::move(tlsConfig)) {}
  base::Error Close() override { return {}; }
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return std::string(config::v1::PluginTLS2Raw); }

  // For tests: the handshake limit.
  base::Duration handshake_timeout = kTLS2RawHandshakeTimeout;

 private:
  const config::v1::TLS2RawPluginOptions opts_;
  const platform::tls::ServerConfig tlsConfig_;
};

class UnixDomainSocketPlugin final : public Plugin {
 public:
  explicit UnixDomainSocketPlugin(std::string unixPath) : unixPath_(std::move(unixPath)) {}
  base::Error Close() override { return {}; }
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return std::string(config::v1::PluginUnixDomainSocket); }

 private:
  const std::string unixPath_;
};

// Constructors of the registry (plugin.h); each accepts only its own options record.
CreateResult NewSocks5Plugin(const PluginContext& ctx,
                             const std::shared_ptr<config::v1::ClientPluginOptions>& options);
CreateResult NewTLS2RawPlugin(const PluginContext& ctx,
                              const std::shared_ptr<config::v1::ClientPluginOptions>& options);
CreateResult NewUnixDomainSocketPlugin(
    const PluginContext& ctx, const std::shared_ptr<config::v1::ClientPluginOptions>& options);

// The bytes of a PROXY protocol header written to `conn`.
base::Error WriteProxyProtocolHeader(base::Conn& conn, const platform::proxyproto::Header& h);

}  // namespace qev::plugin::client
