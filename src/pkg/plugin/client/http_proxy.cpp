#include "pkg/plugin/client/http_proxy.h"

#include <cstring>

#include "base/bytes.h"
#include "base/json/base64.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/url/url.h"
#include "pkg/plugin/client/options.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/util/util.h"
#include "platform/http/request_head.h"
#include "platform/http/server.h"
#include "vantik/io/io.h"
#include "vantik/net/shared_conn.h"

namespace qev::plugin::client {

namespace http = platform::http;

namespace {

constexpr base::Duration kSniffTimeout = std::chrono::seconds(60);
// A CONNECT head is bounded as the plugin's server bounds every other head.
constexpr size_t kConnectHeadLimit = http::kDefaultMaxHeaderBytes;

constexpr std::string_view kConnectOK = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view kConnectNotAuthorized =
    "HTTP/1.1 407 Not authorized\r\nProxy-Authenticate: Basic\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kConnectBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// Bytes read ahead of the tunnel, handed out before the stream's own.
class PrefixReader final : public base::Reader {
 public:
  PrefixReader(std::string prefix, base::ConnPtr conn)
      : prefix_(std::move(prefix)), conn_(std::move(conn)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return conn_->Read(buf);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  base::ConnPtr conn_;
};

// Writes to a connection without owning its close.
class ConnWriter final : public base::Writer {
 public:
  explicit ConnWriter(base::ConnPtr conn) : conn_(std::move(conn)) {}
  base::IoResult Write(std::span<const uint8_t> data) override { return conn_->Write(data); }

 private:
  base::ConnPtr conn_;
};

}  // namespace

HTTPProxy::HTTPProxy(config::v1::HTTPProxyPluginOptions opts, base::Clock* clock)
    : opts_(std::move(opts)), clock_(clock) {}

void HTTPProxy::Start() {
  // The server holds the plugin weakly: the plugin owns the server.
  std::weak_ptr<HTTPProxy> weak = weak_from_this();
  server_ = std::make_unique<ListenerServer>(http::ServerOptions{
      .handler = http::HandlerFunc([weak](http::ResponseWriter& w, const http::Request& r) {
        if (auto self = weak.lock()) {
          self->ServeHTTP(w, r);
        } else {
          http::Error(w, "proxy closed", 503);
        }
      }),
      .read_header_timeout = kReadHeaderTimeout,
      .task_options = {.small = true}});
}

base::Error HTTPProxy::Close() {
  // The exchanges of plain requests first: the server's close waits for their handlers.
  outbound_.CloseAll();
  return server_->Close();
}

void HTTPProxy::Handle(const base::Context&, ConnectionInfo info) {
  auto wrapped = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  vantik::net::SharedConnResult shared = vantik::net::NewSharedConn(wrapped);
  // fails only when closed or without deadlines
  (void)wrapped->SetReadDeadline(base::Now() + kSniffTimeout);
  uint8_t first[7];
  if (base::ReadFull(*shared.reader, first).err) {
    (void)wrapped->SetReadDeadline({});  // fails only when closed or without deadlines
    (void)info.Conn->Close();            // nothing to do if closing fails
    return;
  }
  if (!base::EqualFoldASCII(base::AsString(first), "CONNECT")) {
    (void)wrapped->SetReadDeadline({});  // fails only when closed or without deadlines
    server_->Put(shared.conn);
    return;
  }
  http::RequestHeadResult head = http::ReadRequestHead(*shared.conn, kConnectHeadLimit);
  (void)wrapped->SetReadDeadline({});  // fails only when closed or without deadlines
  if (head.err) {
    // A head that could be read but not taken is answered; a connection that failed is not.
    if (base::Is(head.err, http::kErrRequestHeaderTooLarge)) {
      http::WriteRefusal(*wrapped, 431);
    } else if (base::Is(head.err, http::kErrMalformedRequest)) {
      http::WriteRefusal(*wrapped, 400);
    }
    (void)info.Conn->Close();  // nothing to do if closing fails
    return;
  }
  base::ConnPtr conn = info.Conn;
  auto stream = vantik::io::WrapReadWriteCloser(
      std::make_shared<PrefixReader>(std::move(head.leftover), shared.conn),
      std::make_shared<ConnWriter>(wrapped), [conn] { return conn->Close(); });
  handleConnectReq(head.request, stream);
}

void HTTPProxy::handleConnectReq(const http::Request& r, base::ConnPtr stream) {
  if (!Auth(r)) {
    // the connection ends next anyway
    (void)base::WriteAll(*stream, base::AsBytes(kConnectNotAuthorized));
    (void)stream->Close();  // nothing to do if closing fails
    return;
  }
  // Not one of the plugin's outbound connections: a joined tunnel ends on its own, not with
  // the plugin's Close.
  base::ConnResult target = base::DialTCP(r.host);
  if (target.err) {
    // the connection ends next anyway
    (void)base::WriteAll(*stream, base::AsBytes(kConnectBadRequest));
    (void)stream->Close();  // nothing to do if closing fails
    return;
  }
  if (base::WriteAll(*stream, base::AsBytes(kConnectOK)).err) {
    (void)target.conn->Close();  // nothing to do if closing fails
    (void)stream->Close();       // nothing to do if closing fails
    return;
  }
  vantik::io::Join(target.conn, stream);
}

void HTTPProxy::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (Auth(r)) {
    HTTPHandler(w, r);
    return;
  }
  http::SetHeader(w.Header(), "Proxy-Authenticate", "Basic");
  w.WriteHeader(407);
}

void HTTPProxy::HTTPHandler(http::ResponseWriter& w, const http::Request& r) {
  http::ClientRequest out;
  out.method = r.method;
  out.header = r.header;
  for (std::string_view name :
       {"Proxy-Connection", "Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE",
        "Trailers", "Transfer-Encoding", "Upgrade"}) {
    http::DelHeader(out.header, name);
  }
  // Only an absolute URL names where the request goes.
  base::url::ParseResult u;
  if (!r.target.empty() && r.target[0] != '/') u = base::url::Parse(r.target);
  out.scheme = u.url.scheme;
  out.addr = u.url.host;
  out.target = u.url.RequestURI();
  out.host = r.host;
  out.body = r.body;
  out.content_length = r.content_length;
  if (u.err) {
    http::Error(w, u.err.Text(), 500);
    return;
  }
  http::RoundTripResult res = http::RoundTrip(outbound_.Through(transport), out);
  if (res.err) {
    http::Error(w, res.err.Text(), 500);
    return;
  }
  http::Headers h = res.response->header;
  http::RemoveHopByHopHeaders(h);
  if (res.response->content_length < 0) http::DelHeader(h, "Content-Length");
  for (auto& field : h) w.Header().push_back(std::move(field));
  w.WriteHeader(res.response->status);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    base::IoResult rd = res.response->body->Read(buf);
    if (rd.n > 0 && w.Write({buf.data(), rd.n}).err) break;
    if (rd.err) break;
  }
  res.response->Close();
}

bool HTTPProxy::Auth(const http::Request& r) const {
  if (opts_.HTTPUser.empty() && opts_.HTTPPassword.empty()) return true;
  std::string value = http::GetHeader(r.header, "Proxy-Authorization");
  size_t blank = value.find(' ');
  if (blank == std::string::npos) return false;
  std::vector<uint8_t> decoded;
  if (base::json::DecodeBase64(std::string_view(value).substr(blank + 1), &decoded)) return false;
  std::string_view cred = base::AsString(decoded);
  size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return false;
  bool user = util::ConstantTimeEqString(cred.substr(0, colon), opts_.HTTPUser);
  bool password = util::ConstantTimeEqString(cred.substr(colon + 1), opts_.HTTPPassword);
  if (user && password) return true;
  base::NewTimer(kAuthFailDelay, clock_).C().Recv();
  return false;
}

CreateResult NewHTTPProxyPlugin(const PluginContext&,
                                const std::shared_ptr<config::v1::ClientPluginOptions>& options) {
  auto [opts, err] = internal::OptionsAs<config::v1::HTTPProxyPluginOptions>(options);
  if (err) return {nullptr, err};
  return {NewHTTPProxyForTest(*opts, nullptr), {}};
}

std::shared_ptr<HTTPProxy> NewHTTPProxyForTest(config::v1::HTTPProxyPluginOptions opts,
                                               base::Clock* clock) {
  auto p = std::make_shared<HTTPProxy>(std::move(opts), clock);
  p->Start();
  return p;
}

}  // namespace qev::plugin::client
