#include "pkg/plugin/client/bridge.h"
#include "base/mutex.h"

#include "base/addr.h"
#include "base/chan.h"
#include "base/conn_tracker.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "pkg/plugin/client/options.h"
#include "pkg/plugin/client/outbound.h"
#include "pkg/util/log/log.h"
#include "pkg/util/net/conn.h"
#include "platform/http/h2server.h"
#include "platform/http/transport.h"

namespace qev::plugin::client {

namespace http = platform::http;
namespace v1 = config::v1;

namespace {

// Copies between the local service and the public client use buffers of this size.
constexpr size_t kCopyBuffer = 32 * 1024;

// "x-forwarded-for" becomes "X-Forwarded-For"; a name with other than letters, digits and
// hyphens is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return std::string(name);
    if (letter) c = upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
    upper = c == '-';
  }
  return out;
}

std::vector<std::string> Values(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

class ReverseProxy final : public http::Handler {
 public:
  explicit ReverseProxy(BridgeSettings settings) : settings_(std::move(settings)) {
    transport_.insecure_skip_verify = settings_.scheme == "https";
  }

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override {
    http::ClientRequest out;
    out.method = r.method;
    out.scheme = settings_.scheme;
    out.addr = settings_.localAddr;
    out.target = r.raw_query.empty() ? r.raw_path : r.raw_path + "?" + r.raw_query;
    if (out.target.empty()) out.target.push_back('/');
    out.host = settings_.hostHeaderRewrite.empty() ? r.host : settings_.hostHeaderRewrite;
    out.header = r.header;
    http::RemoveHopByHopHeaders(out.header);
    for (std::string_view name :
         {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
      http::DelHeader(out.header, name);
    }
    Forwarding(r, out.header);
    for (const auto& [name, value] : settings_.setHeaders) {
      http::SetHeader(out.header, CanonicalHeaderKey(name), value);
    }
    out.body = r.body;
    out.content_length = r.content_length;
    if (out.content_length == 0 && r.method != "POST" && r.method != "PUT") out.body = nullptr;

    http::RoundTripResult res = http::RoundTrip(outbound_.Through(transport_), out);
    if (res.err) {
      util::log::Warnf("http: proxy error: %v", res.err);
      w.WriteHeader(502);
      return;
    }
    http::Headers h = res.response->header;
    http::RemoveHopByHopHeaders(h);
    if (res.response->content_length < 0) http::DelHeader(h, "Content-Length");
    for (auto& field : h) w.Header().push_back(std::move(field));
    w.WriteHeader(res.response->status);
    std::vector<uint8_t> buf(kCopyBuffer);
    for (;;) {
      base::IoResult rd = res.response->body->Read(buf);
      if (rd.n > 0 && w.Write({buf.data(), rd.n}).err) break;
      if (rd.err) break;
      if (rd.n > 0) (void)w.Flush();  // the client may be gone
    }
    res.response->Close();
  }

  // Ends the exchanges with the local service still open, so that their handlers return.
  void CloseOutbound() { outbound_.CloseAll(); }

 private:
  void Forwarding(const http::Request& r, http::Headers& h) const {
    if (settings_.name == v1::PluginHTTP2HTTPS) {
      for (std::string_view name : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
        for (std::string& v : Values(r.header, name)) h.emplace_back(std::string(name), v);
      }
    } else if (settings_.tls) {
      std::string xff = base::Join(Values(r.header, "X-Forwarded-For"), ", ");
      base::HostPort client = base::SplitHostPort(r.remote_addr);
      if (!client.err) xff = xff.empty() ? client.host : xff + ", " + client.host;
      if (!xff.empty()) h.emplace_back("X-Forwarded-For", xff);
      h.emplace_back("X-Forwarded-Host", r.host);
      h.emplace_back("X-Forwarded-Proto", "https");
    }
  }

  const BridgeSettings settings_;
  http::TransportOptions transport_;
  OutboundConns outbound_;
};

template <class Options>
BridgeSettings SettingsOf(const Options& o, std::string_view name, std::string scheme) {
  BridgeSettings s;
  s.name = std::string(name);
  s.scheme = std::move(scheme);
  s.localAddr = o.LocalAddr;
  s.hostHeaderRewrite = o.HostHeaderRewrite;
  for (const auto& [k, v] : o.RequestHeaders.Set) s.setHeaders[k] = v;
  if constexpr (requires { o.CrtPath; }) {
    s.tls = true;
    s.crtPath = o.CrtPath;
    s.keyPath = o.KeyPath;
    s.enableHTTP2 = o.EnableHTTP2.value_or(false);
  }
  return s;
}

template <class Options>
CreateResult Create(const std::shared_ptr<v1::ClientPluginOptions>& options, std::string_view name,
                    std::string scheme) {
  auto [opts, err] = internal::OptionsAs<Options>(options);
  if (err) return {nullptr, err};
  HTTPBridgePlugin::NewResult r = HTTPBridgePlugin::New(SettingsOf(*opts, name, std::move(scheme)));
  return {r.plugin, r.err};
}

// The listener the HTTPS bridge's HTTP/1.1 server serves: every connection of `inner` has its
// TLS handshake on a task of its own (within the read-header limit); those that agreed on "h2"
// are served over HTTP/2 on that task, the others are handed out by `Accept`. `Close` closes
// `inner`, the queue and every connection it still tracks, then waits for the listener's tasks
// (the accept loop and every handshake with what it serves); it is not called from them.
class ALPNListener final : public base::Listener {
 public:
  struct State {
    base::ListenerPtr inner;
    platform::tls::ServerConfig config;
    http::HandlerPtr handler;
    base::Chan<base::ConnPtr> ready{64};
    base::ConnTracker conns;  // in the handshake or served over HTTP/2
    // The accept loop and the handshakes: told Done once each has ended and let go of the state.
    const std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();
  };

  ALPNListener(base::ListenerPtr inner, platform::tls::ServerConfig config,
               http::HandlerPtr handler)
      : st_(std::make_shared<State>()) {
    st_->inner = std::move(inner);
    st_->config = std::move(config);
    st_->handler = std::move(handler);
    st_->tasks->Add(1);  // a refused start tells the group Done itself
    base::TaskResult started = base::TryGo(
        [st = st_] {
          for (;;) {
            base::ConnResult c = st->inner->Accept();
            if (c.err) break;
            st->tasks->Add(1);  // a refused start tells the group Done itself
            base::TaskResult started = base::TryGo(
                [st, raw = c.conn] {
                  if (!base::GuardWork("TLS connection", [&] { Handshake(st, raw); })) {
                    (void)raw->Close();  // nothing to do if closing fails
                  }
                },
                {.small = true, .group = st->tasks, .purpose = "TLS connection"});
            if (started.err) (void)c.conn->Close();  // nothing to do if closing fails
          }
          st->ready.Close();
        },
        {.group = st_->tasks, .purpose = "TLS listener"});
    // Nothing would accept: the listener serves nothing, and what is handed to it is closed.
    if (started.err) {
      (void)st_->inner->Close();  // nothing to do if closing fails
      st_->ready.Close();
    }
  }
  ~ALPNListener() override { (void)Close(); }  // nothing to do if closing fails

  base::ConnResult Accept() override {
    std::optional<base::ConnPtr> c = st_->ready.Recv();
    if (!c) return {nullptr, base::kErrClosed};
    return {std::move(*c), {}};
  }
  base::Error Close() override {
    (void)st_->inner->Close();  // nothing to do if closing fails
    st_->ready.Close();
    st_->conns.CloseAll();
    for (;;) {
      std::optional<base::ConnPtr> queued = st_->ready.TryRecv();
      if (!queued) break;
      (void)(*queued)->Close();  // nothing to do if closing fails
    }
    st_->tasks->Wait();
    return {};
  }
  base::Addr Addr() const override { return st_->inner->Addr(); }

 private:
  static void Handshake(const std::shared_ptr<State>& st, base::ConnPtr raw) {
    platform::tls::TLSConnPtr conn = platform::tls::Server(std::move(raw), st->config);
    if (!st->conns.Track(conn)) {
      (void)conn->Close();  // nothing to do if closing fails
      return;
    }
    // fails only when closed or without deadlines
    (void)conn->SetDeadline(base::Now() + kReadHeaderTimeout);
    base::Error err = conn->Handshake();
    (void)conn->SetDeadline({});  // fails only when closed or without deadlines
    if (err) {
      st->conns.Untrack(conn);
      (void)conn->Close();  // nothing to do if closing fails
      return;
    }
    if (conn->NegotiatedProtocol() == "h2") {
      http::ServeHTTP2(conn, st->handler,
                       {.tls_server_name = conn->ServerName(), .idle_timeout = kReadHeaderTimeout});
      st->conns.Untrack(conn);
      return;
    }
    st->conns.Untrack(conn);
    if (!st->ready.Send(conn)) (void)conn->Close();  // nothing to do if closing fails
  }

  std::shared_ptr<State> st_;
};

}  // namespace

http::HandlerPtr NewHTTPBridgeReverseProxy(const BridgeSettings& settings) {
  return std::make_shared<ReverseProxy>(settings);
}

HTTPBridgePlugin::NewResult HTTPBridgePlugin::New(BridgeSettings settings) {
  auto p = std::make_shared<HTTPBridgePlugin>();
  p->name_ = settings.name;
  p->useSourceRemoteAddr_ = settings.tls;
  auto reverse = std::make_shared<ReverseProxy>(settings);
  p->closeOutbound_ = [reverse] { reverse->CloseOutbound(); };
  http::HandlerPtr proxy = reverse;
  http::ServerOptions opts{
      .handler = proxy, .read_header_timeout = kReadHeaderTimeout, .task_options = {.small = true}};
  if (!settings.tls) {
    p->server_ = std::make_unique<ListenerServer>(std::move(opts));
    return {p, {}};
  }
  httpsserver::Server::NewResult https =
      httpsserver::Server::New(proxy, settings.crtPath, settings.keyPath, settings.enableHTTP2);
  if (https.err) return {nullptr, https.err};
  p->httpsServer_ = https.server;
  opts.handler = https.server->handler();
  // The settings ask the HTTPS server for the certificate of each handshake.
  p->server_ = std::make_unique<ListenerServer>(
      std::move(opts),
      [cfg = https.server->tls_config(), h = https.server->handler()](base::ListenerPtr l) {
        return std::make_shared<ALPNListener>(std::move(l), cfg, h);
      });
  return {p, {}};
}

base::Error HTTPBridgePlugin::Close() {
  // The exchanges with the local service first: the server's close waits for their handlers.
  closeOutbound_();
  return server_->Close();
}

void HTTPBridgePlugin::Handle(const base::Context&, ConnectionInfo info) {
  auto conn = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  if (useSourceRemoteAddr_ && info.SrcAddr) conn->SetRemoteAddr(base::Addr("tcp", *info.SrcAddr));
  server_->Put(conn);
}

base::Error HTTPBridgePlugin::Reload() {
  return httpsServer_ ? httpsServer_->Reload() : base::Error{};
}

base::Error HTTPBridgePlugin::ReloadError() const {
  return httpsServer_ ? httpsServer_->ReloadError() : base::Error{};
}

CreateResult NewHTTP2HTTPPlugin(const PluginContext&,
                                const std::shared_ptr<v1::ClientPluginOptions>& options) {
  return Create<v1::HTTP2HTTPPluginOptions>(options, v1::PluginHTTP2HTTP, "http");
}
CreateResult NewHTTP2HTTPSPlugin(const PluginContext&,
                                 const std::shared_ptr<v1::ClientPluginOptions>& options) {
  return Create<v1::HTTP2HTTPSPluginOptions>(options, v1::PluginHTTP2HTTPS, "https");
}
CreateResult NewHTTPS2HTTPPlugin(const PluginContext&,
                                 const std::shared_ptr<v1::ClientPluginOptions>& options) {
  return Create<v1::HTTPS2HTTPPluginOptions>(options, v1::PluginHTTPS2HTTP, "http");
}
CreateResult NewHTTPS2HTTPSPlugin(const PluginContext&,
                                  const std::shared_ptr<v1::ClientPluginOptions>& options) {
  return Create<v1::HTTPS2HTTPSPluginOptions>(options, v1::PluginHTTPS2HTTPS, "https");
}

}  // namespace qev::plugin::client
