/*
 * Builds the admin web server and the metrics server on one `Server` class that ties together a
 * router, an HTTP server, a password middleware and a listener. `New` already opens the port, so a
 * bad certificate, a missing password or an address in use is reported before `Run` starts
 * serving. `NewServer` and `NewMetricsServer` call `New` with their settings and then add routes
 * to its router. On both, the profiling answers sit behind the cross-origin guard and the password
 * check.
 */
#include "pkg/util/http/server.h"

#include "assets/assets.h"
#include "base/addr.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "pkg/util/http/guard.h"
#include "pkg/util/http/pprof.h"

namespace qev::util::http {

namespace ph = platform::http;

namespace {

const auto kServerTimeout = std::chrono::seconds(60);
// Connections served at once: a browser keeps at most 6 to a host, a metrics scraper one, so a
// few hundred is far above what the admin pages and a scraper open; each one beyond is closed
// at once. Each costs a task with the default stack (a reload parses the configuration on it).
constexpr size_t kMaxConns = 512;
const auto kAuthFailDelay = std::chrono::milliseconds(200);

}  // namespace

// A colon in `addr` means an IPv6 address, which needs brackets to keep its colons apart from the
// port: "::1" and 7400 give "[::1]:7400".
std::string ListenAddress(const std::string& addr, int64_t port) {
  std::string p = std::to_string(port);
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + p;
  return addr + ":" + p;
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  std::optional<base::IP> ip = base::ParseIP(host);
  return ip && ip->IsLoopback();
}

Server::Server(Passkey, std::string addr) : addr_(std::move(addr)) {}

Server::~Server() {
  (void)Close();  // nothing to do if closing fails
}

Server::Result Server::New(const Settings& s, base::Clock* clock) {
  auto srv = std::make_shared<Server>(Passkey{}, ListenAddress(s.addr, s.port));
  // Taken from the configured address, since `addr_` already has the port joined to it.
  srv->loopback_ = IsLoopbackHost(s.addr);
  ph::ServerOptions options;
  // Not owning: the server outlives its serving (see server.h), and owning would be a cycle.
  options.handler = ph::HandlerPtr(ph::HandlerPtr(), &srv->router_);
  options.read_timeout = kServerTimeout;
  options.write_timeout = kServerTimeout;
  options.max_conns = kMaxConns;
  options.task_options.purpose = "HTTP connection";
  srv->hs_ = std::make_unique<ph::Server>(std::move(options));
  if (s.tls) {
    platform::tls::CertificateResult loaded =
        platform::tls::LoadX509KeyPair(s.tls->CertFile, s.tls->KeyFile);
    // An early return drops `srv`, whose destructor runs `Close`; that is why `Close` must cope
    // with a listener that is not set yet.
    if (loaded.err) return {nullptr, loaded.err};
    srv->tlsCfg_ = platform::tls::ServerConfig{loaded.cert, std::nullopt};
  }
  srv->authMiddleware_ = util::net::NewHTTPAuthMiddleware(s.user, s.password, clock);
  srv->authMiddleware_->SetAuthFailDelay(kAuthFailDelay);
  // Checked before `ListenTCP`, so a refused configuration never opens the port. A server that
  // does not ask for this check may listen anywhere without a password.
  if (s.needs_password_off_loopback && s.password.empty() && !srv->loopback_) {
    return {nullptr,
            base::Errorf("%s: refusing to listen on %s without a password: set %s.user and "
                         "%s.password, or use a loopback address",
                         s.what, srv->addr_, s.what, s.what)};
  }
  base::ListenResult ln = base::ListenTCP(srv->addr_);
  if (ln.err) return {nullptr, ln.err};
  srv->ln_ = ln.listener;
  return {srv, {}};
}

base::Error Server::Run() {
  // Only the local pointer is wrapped for TLS; `ln_` keeps the plain listener for `Close`.
  base::ListenerPtr ln = ln_;
  if (tlsCfg_) ln = ph::NewTLSListener(ln, *tlsCfg_);
  return hs_->Serve(ln);
}

base::Error Server::Close() {
  base::Error err = hs_ ? hs_->Close() : base::Error();
  // Closed here as well because `hs_` is given the listener only in `Run`, which may never have
  // been called. The result reports the HTTP server's error alone.
  if (ln_) (void)ln_->Close();  // nothing to do if closing fails
  return err;
}

void Server::RouteRegister(const std::function<void(const RouterRegisterHelper&)>& fn) {
  // The helper holds a plain pointer to `router_`, so `fn` must not keep it beyond the server's
  // life.
  fn(RouterRegisterHelper{&router_, assets::FileSystem(), authMiddleware_});
}

Server::Result NewServer(const config::v1::WebServerConfig& cfg, base::Clock* clock) {
  assets::Load(cfg.AssetsDir);
  // The `true` asks for a password whenever the address is not a loopback one.
  Server::Result made =
      Server::New({cfg.Addr, cfg.Port, cfg.User, cfg.Password, true, cfg.TLS, "webServer"}, clock);
  if (made.err) return made;
  if (cfg.PprofEnable) {
    registerPprofHandlers(made.server->router(), made.server->authMiddleware(),
                          made.server->loopback());
  }
  return made;
}

Server::Result NewMetricsServer(const config::v1::MetricsServerConfig& cfg, ph::HandlerPtr handler,
                                base::Clock* clock) {
  // Port 0 turns the metrics server off: the result has neither a server nor an error, so callers
  // must test the server for null too.
  if (cfg.Port == 0) return {};
  // Without profiling the metrics server shows figures only; profiling needs a password off
  // loopback.
  Server::Result made = Server::New(
      {cfg.Addr, cfg.Port, cfg.User, cfg.Password, cfg.PprofEnable, cfg.TLS, "metricsServer"},
      clock);
  if (made.err) return made;
  ph::Router& router = made.server->router();
  // Placed on the main router and not on `sub`, so a health probe needs no password and does not
  // pass the guard.
  router.HandleFunc("/healthz",
                    [](ph::ResponseWriter& w, const ph::Request&) { w.WriteHeader(200); });
  ph::Router& sub = router.NewRoute().Subrouter();
  sub.Use(NewCrossOriginGuard(made.server->loopback()));
  std::shared_ptr<util::net::HTTPAuthMiddleware> auth = made.server->authMiddleware();
  sub.Use([auth](ph::HandlerPtr next) { return auth->Middleware(std::move(next)); });
  // Without a handler there is no "/metrics" route at all.
  if (handler) sub.Handle("/metrics", handler);
  if (cfg.PprofEnable) {
    sub.Handle("/debug/pprof/", PprofIndex());
    sub.Handle("/debug/pprof/profile", PprofProfile());
    sub.Handle("/debug/pprof/symbol", PprofSymbol());
    sub.Handle("/debug/pprof/trace", PprofTrace());
    for (const char* name : kPprofProfiles) {
      sub.Handle(std::string("/debug/pprof/") + name, PprofNamed(name));
    }
  }
  return made;
}

void registerPprofHandlers(ph::Router& router,
                           const std::shared_ptr<util::net::HTTPAuthMiddleware>& auth,
                           bool loopback) {
  ph::Middleware guard = NewCrossOriginGuard(loopback);
  // The guard is the outer layer, so a cross-origin request gets its 403 before its credentials
  // are looked at.
  auto wrap = [&](ph::HandlerPtr h) { return guard(auth->Middleware(std::move(h))); };
  router.Handle("/debug/pprof/cmdline", wrap(PprofCmdline()));
  router.Handle("/debug/pprof/profile", wrap(PprofProfile()));
  router.Handle("/debug/pprof/symbol", wrap(PprofSymbol()));
  router.Handle("/debug/pprof/trace", wrap(PprofTrace()));
  // The prefix covers the four paths above too, which are registered first with handlers of their
  // own. The rest, such as "/debug/pprof/heap", goes to the index, which finds the profile by its
  // last path element.
  router.PathPrefix("/debug/pprof/").Handler(wrap(PprofIndex()));
}

}  // namespace qev::util::http
