// The "http_proxy" plugin: the proxy's work connections speak to an HTTP forward proxy, for
// plain requests (absolute URLs) and CONNECT tunnels, optionally behind Basic credentials
// checked on `Proxy-Authorization`.
//
// `Handle` sniffs the first 7 bytes (within 60 s): a CONNECT is served on the work connection's
// task until its tunnel ends (its head bounded as the server bounds heads: over the bound 431, a
// malformed head 400, and the connection is closed; one that ends or times out is closed
// without an answer); anything else goes to the plugin's HTTP server, which forwards
// each request on a fresh connection of our own dialer and copies the answer back. The answer's
// framing (Content-Length, Transfer-Encoding) and hop-by-hop headers are not copied: the server
// frames the body anew, and copied framing would describe bytes that are no longer sent.
//
// Failed credentials wait 200 ms before their 407 answer; malformed ones are answered at once.
// `Handle` and `ServeHTTP` may run on any number of tasks at once; `Close` closes the server,
// its connections and those still queued and waits for the server's tasks; tunnels already
// joined run on their work connections' tasks and end with those.
#pragma once

#include <memory>

#include "base/clock.h"
#include "pkg/config/v1/plugin.h"
#include "pkg/plugin/client/outbound.h"
#include "pkg/plugin/client/plugin.h"
#include "pkg/plugin/client/serving.h"
#include "platform/http/handler.h"
#include "platform/http/transport.h"

namespace qev::plugin::client {

inline constexpr base::Duration kAuthFailDelay = std::chrono::milliseconds(200);

class HTTPProxy final : public Plugin,
                        public platform::http::Handler,
                        public std::enable_shared_from_this<HTTPProxy> {
 public:
  // `clock` times the failure delay (the real clock when null) and must outlive the plugin.
  HTTPProxy(config::v1::HTTPProxyPluginOptions opts, base::Clock* clock = nullptr);
  base::Error Close() override;
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return std::string(config::v1::PluginHTTPProxy); }

  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) override;
  void HTTPHandler(platform::http::ResponseWriter& w, const platform::http::Request& r);
  bool Auth(const platform::http::Request& r) const;

  // How forwarded requests go out; for tests.
  platform::http::TransportOptions transport;

 private:
  // Serves one CONNECT request on `stream`, then closes it.
  void handleConnectReq(const platform::http::Request& r, base::ConnPtr stream);
  void Start();

  const config::v1::HTTPProxyPluginOptions opts_;
  base::Clock* const clock_;
  std::unique_ptr<ListenerServer> server_;
  OutboundConns outbound_;  // the plain requests' connections to origins, ended by Close
  friend std::shared_ptr<HTTPProxy> NewHTTPProxyForTest(config::v1::HTTPProxyPluginOptions opts,
                                                        base::Clock* clock);
};

CreateResult NewHTTPProxyPlugin(const PluginContext& ctx,
                                const std::shared_ptr<config::v1::ClientPluginOptions>& options);

// For tests: the plugin with the failure delay on `clock`.
std::shared_ptr<HTTPProxy> NewHTTPProxyForTest(config::v1::HTTPProxyPluginOptions opts,
                                               base::Clock* clock);

}  // namespace qev::plugin::client
