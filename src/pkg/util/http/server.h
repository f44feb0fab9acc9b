// The small HTTP server on which the tunnel client's admin and metrics servers run.
//
// `NewServer` builds the admin server from the `webServer` settings, `NewMetricsServer` the
// metrics server from the `metricsServer` settings (none for port 0). Both listen on TCP from the
// moment they are built (host:port, "[addr]:port" when the address holds a colon, ":port" on
// every interface for an empty address), optionally with TLS from the settings' certificate and
// key files, with read and write time-outs of 60 seconds and a Basic-authentication middleware
// from the settings' user and password (200 ms delay after a failure). At most 512 connections
// are served at once; one beyond is closed as it is accepted (a line per burst says so).
//
// A server without a password does not listen on an address that is not loopback (127.0.0.0/8,
// ::1, "localhost"): anyone who reaches the port could drive the client. The metrics server holds
// to the same rule when its profiling routes are on.
//
// The metrics server answers "/healthz" without authentication, and "/metrics" and its profiling
// routes behind the cross-origin guard (guard.h) and authentication. The admin server's routes are
// registered by its owner through `RouteRegister`; with `pprofEnable` its profiling routes come
// first, behind authentication.
//
// Lifecycle: built (listening) -> `Run` (serving, at most once) -> `Close` (from any task: the
// listener and every connection are closed at once, without draining; `Run` then returns
// `platform::http::kErrServerClosed`). A server that never ran also releases its port on
// `Close`. Routes are registered before `Run`. The server must outlive its `Run`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "pkg/config/v1/common.h"
#include "pkg/util/net/http.h"
#include "platform/http/fs.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/tls/tls.h"

namespace qev::util::http {

// What a route-registration function receives.
struct RouterRegisterHelper {
  platform::http::Router* Router;
  platform::http::FileSystemPtr AssetsFS;
  std::shared_ptr<util::net::HTTPAuthMiddleware> AuthMiddleware;
};

class Server {
  struct Passkey {};

 public:
  struct Result;
  // The settings a server is built from: the common part of `webServer` and `metricsServer`.
  struct Settings {
    std::string addr;
    int64_t port = 0;
    std::string user;
    std::string password;
    // Refuse to listen off loopback without a password.
    bool needs_password_off_loopback = true;
    std::optional<config::v1::TLSConfig> tls;
    std::string what;  // "webServer" or "metricsServer", for error texts
  };
  static Result New(const Settings& s, base::Clock* clock);
  Server(Passkey, std::string addr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Address() const { return addr_; }
  base::Error Run();
  base::Error Close();
  void RouteRegister(const std::function<void(const RouterRegisterHelper&)>& fn);

  platform::http::Router& router() { return router_; }
  const std::shared_ptr<util::net::HTTPAuthMiddleware>& authMiddleware() const {
    return authMiddleware_;
  }
  // Whether the listen address is a loopback one.
  bool loopback() const { return loopback_; }

 private:
  const std::string addr_;
  base::ListenerPtr ln_;
  std::optional<platform::tls::ServerConfig> tlsCfg_;
  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> hs_;
  std::shared_ptr<util::net::HTTPAuthMiddleware> authMiddleware_;
  bool loopback_ = false;
};

struct [[nodiscard]] Server::Result {
  std::shared_ptr<Server> server;
  base::Error err;
};

// The admin server. `clock` times the authentication delay (nullptr: the real clock) and must
// outlive the server.
Server::Result NewServer(const config::v1::WebServerConfig& cfg, base::Clock* clock = nullptr);
// The metrics server, serving `handler` under "/metrics" when it is present; none for port 0.
Server::Result NewMetricsServer(const config::v1::MetricsServerConfig& cfg,
                                platform::http::HandlerPtr handler, base::Clock* clock = nullptr);

// The listen address of `addr` and `port` (see the top of this file).
std::string ListenAddress(const std::string& addr, int64_t port);
// Whether `host` (no port) is a loopback address or "localhost".
bool IsLoopbackHost(std::string_view host);

// The admin profiling routes: command line, CPU profile, symbols, trace, and "/debug/pprof/"
// with the index and the named profiles; each behind the cross-origin guard (guard.h) and `auth`.
void registerPprofHandlers(platform::http::Router& router,
                           const std::shared_ptr<util::net::HTTPAuthMiddleware>& auth,
                           bool loopback);

}  // namespace qev::util::http
