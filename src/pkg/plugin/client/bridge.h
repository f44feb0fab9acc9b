// The four HTTP bridge plugins: a reverse proxy between the proxy's work connections and a local
// web service at `localAddr`. "http2http" and "http2https" take plain HTTP from the public side,
// "https2http" and "https2https" end TLS themselves (internal/httpsserver); the second half of
// the name is how `localAddr` is spoken to (its certificate is not verified).
//
// Each request is rewritten: the target becomes `localAddr` with the bridge's scheme, the Host
// is kept or replaced by `hostHeaderRewrite`, hop-by-hop and forwarding headers are dropped
// and then set as the bridge says (none for http2http, the client's own for http2https, the
// client's address appended for the TLS bridges, which also set X-Forwarded-Host and
// X-Forwarded-Proto "https"), and `requestHeaders.set` replaces what came before. An unreachable
// service gets 502 and a warning. The TLS bridges see the public client's address as the remote
// address whenever the relay reported it.
//
// `Handle` only queues the connection; `Close` closes the server, its connections and those
// still queued, and returns once the tasks serving them have ended. `Reload` and `ReloadError`
// reach the HTTPS server's certificate (nothing for the plain bridges). Safe from any number of
// tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/config/v1/plugin.h"
#include "pkg/plugin/client/internal/httpsserver/httpsserver.h"
#include "pkg/plugin/client/plugin.h"
#include "pkg/plugin/client/serving.h"

namespace qev::plugin::client {

// What the four bridges share, and what they differ in.
struct BridgeSettings {
  std::string name;    // the type name
  std::string scheme;  // to `localAddr`: "http" or "https"
  bool tls = false;    // the public side speaks TLS
  std::string localAddr;
  std::string hostHeaderRewrite;
  std::map<std::string, std::string> setHeaders;
  std::string crtPath, keyPath;
  bool enableHTTP2 = true;
};

class HTTPBridgePlugin final : public Plugin, public Reloadable {
 public:
  struct NewResult;
  static NewResult New(BridgeSettings settings);

  base::Error Close() override;
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return name_; }
  base::Error Reload() override;
  base::Error ReloadError() const override;

 private:
  std::string name_;
  bool useSourceRemoteAddr_ = false;
  std::shared_ptr<httpsserver::Server> httpsServer_;
  std::unique_ptr<ListenerServer> server_;
  std::function<void()> closeOutbound_;  // ends the reverse proxy's exchanges in flight
};

struct [[nodiscard]] HTTPBridgePlugin::NewResult {
  std::shared_ptr<HTTPBridgePlugin> plugin;
  base::Error err;
};

// The reverse proxy of one bridge, on its own (for tests).
platform::http::HandlerPtr NewHTTPBridgeReverseProxy(const BridgeSettings& settings);

CreateResult NewHTTP2HTTPPlugin(const PluginContext& ctx,
                                const std::shared_ptr<config::v1::ClientPluginOptions>& options);
CreateResult NewHTTP2HTTPSPlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::ClientPluginOptions>& options);
CreateResult NewHTTPS2HTTPPlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::ClientPluginOptions>& options);
CreateResult NewHTTPS2HTTPSPlugin(const PluginContext& ctx,
                                  const std::shared_ptr<config::v1::ClientPluginOptions>& options);

}  // namespace qev::plugin::client
