// Requests are parsed by Boost.Beast's request parser over the stream adapter of conn_stream.h,
// the body through a buffer body that reads straight into the handler's buffer; answers are
// written by hand.
#include "platform/http/server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/conn_tracker.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/url/url.h"
#include "platform/http/conn_stream.h"
#include "platform/http/date.h"
#include "platform/http/framing.h"
#include "platform/http/sniff.h"

namespace qev::platform::http {

namespace beast = boost::beast;
using internal::ConnStream;
using internal::ServerState;

struct internal::ServerState {
  ServerOptions opts;
  // Close closes the listeners first: a server whose listeners are closed is closed.
  base::Tracker<base::ListenerPtr> listeners;
  base::ConnTracker conns;
  base::DoneSignal closed_signal;
  base::Error full;  // the refusal of a connection beyond opts.max_conns

  bool Closed() const { return listeners.Closed(); }
  void Log(const std::string& line) const {
    if (opts.error_log) opts.error_log(line);
  }
};

namespace {

// Response body bytes held back before the head goes out, so that a short answer gets a
// Content-Length and a sniffed Content-Type.
constexpr size_t kHeldBody = 4096;
// Unread request body that is read away to keep the connection.
constexpr int64_t kMaxDrain = 256 * 1024;
// What is read away after a refusal before the connection closes.
constexpr size_t kRefusalDrain = 256 * 1024;
constexpr base::Duration kRefusalLinger = std::chrono::milliseconds(500);

const base::Error kErrBodyClosed = base::NewError("http: invalid Read on closed Body");

base::Time DeadlineIn(base::Duration d) {
  return d > base::Duration::zero() ? base::Now() + d : base::Time{};
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace

void WriteRefusal(base::Conn& conn, int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string body = detail.empty() ? text : text + ": " + std::string(detail);
  std::string wire = "HTTP/1.1 " + text +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (base::WriteAll(conn, base::AsBytes(wire)).err) return;
  // A close with unread bytes resets the connection, and the reset can overtake the answer:
  // what the client still sends is read away first, within bounds.
  // fails only when closed or without deadlines
  (void)conn.SetReadDeadline(base::Now() + kRefusalLinger);
  std::vector<uint8_t> scratch(16 * 1024);
  for (size_t total = 0; total < kRefusalDrain;) {
    base::IoResult r = conn.Read(scratch);
    total += r.n;
    if (r.err) break;
  }
}

namespace {

class ConnResponse final : public ResponseWriter {
 public:
  ConnResponse(base::Conn& conn, bool is_head, bool http11, bool close)
      : conn_(conn), is_head_(is_head), http11_(http11), close_(close) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    sent_ = header_;
    std::string length = GetHeader(sent_, "Content-Length");
    if (!length.empty()) {
      try {
        size_t used = 0;
        declared_ = std::stoll(length, &used);
        if (used != length.size() || declared_ < 0) declared_ = -1;
      } catch (const std::exception&) {
        declared_ = -1;
      }
      if (declared_ < 0) DelHeader(sent_, "Content-Length");
    }
  }

  base::IoResult Write(std::span<const uint8_t> data) override {
    if (err_) return {0, err_};
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return {0, kErrBodyNotAllowed};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return {0, kErrContentLength};
    }
    written_ += static_cast<int64_t>(data.size());
    if (!head_sent_) {
      held_.append(base::AsString(data));
      if (held_.size() < kHeldBody) return {data.size(), {}};
      if (base::Error err = SendHeld(false)) return {0, err};
      return {data.size(), {}};
    }
    if (is_head_) return {data.size(), {}};
    if (base::Error err = SendBody(base::AsString(data))) return {0, err};
    return {data.size(), {}};
  }

  base::Error Flush() override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) return SendHeld(false);
    return {};
  }

  // The end of the answer, after the handler returned.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) {
      (void)SendHeld(true);  // a failure is kept in err_
    } else if (chunked_ && !is_head_ && !err_) {
      (void)Send("0\r\n\r\n");  // a failure is kept in err_
    }
    // A client waiting for declared bytes that never came can only be told by a close.
    if (declared_ >= 0 && written_ < declared_ && !is_head_ && BodyAllowed(status_)) {
      close_ = true;
    }
  }

  // Asks for "Connection: close" (while the head is not out yet) and a close after the answer.
  void SetClose() { close_ = true; }
  bool MustClose() const { return close_ || err_; }
  bool HeadSent() const { return head_sent_; }

 private:
  base::Error SendHeld(bool final) {
    base::Error err = SendHead(final);
    if (!err && !is_head_ && !held_.empty()) err = SendBody(held_);
    held_.clear();
    return err;
  }

  base::Error SendHead(bool final) {
    head_sent_ = true;
    Headers h = sent_;
    if (BodyAllowed(status_)) {
      DelHeader(h, "Transfer-Encoding");
      if (declared_ < 0) {
        if (final) {
          if (!is_head_ || written_ > 0) SetHeader(h, "Content-Length", std::to_string(written_));
        } else if (is_head_) {
          // Neither a length nor chunks: the answer to HEAD has no body either way.
        } else if (http11_) {
          SetHeader(h, "Transfer-Encoding", "chunked");
          chunked_ = true;
        } else {
          close_ = true;
        }
      }
      if (!HasHeader(h, "Content-Type") && !held_.empty()) {
        SetHeader(h, "Content-Type", DetectContentType(held_));
      }
    } else {
      DelHeader(h, "Transfer-Encoding");
      if (status_ != 304) DelHeader(h, "Content-Length");
    }
    if (!HasHeader(h, "Date")) SetHeader(h, "Date", FormatHTTPDate(base::Now()));
    if (close_) SetHeader(h, "Connection", "close");
    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", status_, StatusText(status_));
    for (const auto& [name, value] : h) {
      if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) continue;
      head.append(name).append(": ").append(value).append("\r\n");
    }
    head.append("\r\n");
    return Send(head);
  }

  base::Error SendBody(std::string_view data) {
    if (data.empty()) return {};
    if (!chunked_) return Send(data);
    std::string framed = base::Sprintf("%x\r\n", data.size());
    framed.append(data).append("\r\n");
    return Send(framed);
  }

  base::Error Send(std::string_view data) {
    if (err_) return err_;
    base::IoResult w = base::WriteAll(conn_, base::AsBytes(data));
    if (w.err) err_ = w.err;
    return err_;
  }

  base::Conn& conn_;
  const bool is_head_;
  const bool http11_;  // chunks only for HTTP/1.1 clients
  bool close_;
  Headers header_;
  Headers sent_;  // the headers as they were at WriteHeader
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string held_;
  base::Error err_;
};

using Parser = beast::http::request_parser<beast::http::buffer_body>;

// The request body as the handler reads it, straight from the parser into the caller's buffer.
class BodyReader final : public base::Reader {
 public:
  BodyReader(ConnStream& stream, beast::flat_buffer& buf, Parser& parser, base::Conn& conn,
             ConnResponse& resp, bool expect_continue)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        conn_(conn),
        resp_(resp),
        expect_continue_(expect_continue),
        done_(parser.is_done()) {}

  base::IoResult Read(std::span<uint8_t> out) override {
    if (closed_) return {0, kErrBodyClosed};
    if (done_) return {0, base::kEOF};
    if (err_) return {0, err_};
    if (out.empty()) return {};
    if (expect_continue_ && !resp_.HeadSent()) {
      expect_continue_ = false;
      std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (base::IoResult w = base::WriteAll(conn_, base::AsBytes(go_on)); w.err) {
        err_ = w.err;
        return {0, err_};
      }
    }
    started_ = true;
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      beast::error_code ec;
      internal::GuardedRead(ec, [&] { beast::http::read_some(stream_, buf_, parser_, ec); });
      size_t n = out.size() - parser_.get().body().size;
      if (ec == beast::http::error::need_buffer) ec = {};
      if (parser_.is_done()) done_ = true;
      if (ec) {
        err_ = Failure(ec);
        return {n, err_};
      }
      if (n > 0 || done_) return {n, done_ && n == 0 ? base::kEOF : base::Error()};
    }
  }

  bool Done() const { return done_; }
  bool Started() const { return started_; }
  // After the handler: later reads fail.
  void Invalidate() { closed_ = true; }
  // Reads away at most `limit` bytes of what is left; true when the body then ended.
  bool Drain(int64_t limit) {
    closed_ = false;
    expect_continue_ = false;
    std::vector<uint8_t> scratch(16 * 1024);
    int64_t total = 0;
    while (!done_ && !err_ && total <= limit) {
      base::IoResult r = Read(scratch);
      total += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
    closed_ = true;
    return done_ && !err_ && total <= limit;
  }

 private:
  base::Error Failure(const beast::error_code& ec) const {
    if (const base::Error& err = stream_.conn_error(); err && err != base::kEOF) return err;
    if (ec == beast::http::error::partial_message || ec == boost::asio::error::eof) {
      return base::kErrUnexpectedEOF;
    }
    return base::NewError("http: malformed request body: " + ec.message());
  }

  ConnStream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  base::Conn& conn_;
  ConnResponse& resp_;
  bool expect_continue_;
  bool done_;
  bool started_ = false;
  bool closed_ = false;
  base::Error err_;
};

// Fills the target's parts; false for a target that is none of the four forms.
bool ParseTarget(Request& req) {
  const std::string& t = req.target;
  if (req.method == "CONNECT") {
    if (t.empty() || t[0] == '/') return false;
    req.host = t;
    return true;
  }
  if (t == "*") {
    req.path = req.raw_path = "*";
    return true;
  }
  std::string_view rest = t;
  if (!t.empty() && t[0] != '/') {
    base::url::ParseResult u = base::url::Parse(t);
    if (u.err || u.url.scheme.empty() || u.url.host.empty()) return false;
    req.host = u.url.host;
    std::string uri = u.url.RequestURI();
    req.raw_path = uri.substr(0, uri.find('?'));
    req.path = u.url.path.empty() ? "/" : u.url.path;
    req.raw_query = u.url.raw_query;
    return true;
  }
  if (t.empty()) return false;
  size_t q = rest.find('?');
  req.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  std::optional<std::string> path = UnescapePath(req.raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

class ConnServer {
 public:
  ConnServer(ServerState& state, base::ConnPtr conn)
      : state_(state), opts_(state.opts), conn_(std::move(conn)), stream_(*conn_) {}

  void Run() {
    if (!Handshake()) return;
    for (bool first = true; !state_.Closed(); first = false) {
      if (!ServeOne(first)) return;
    }
  }

 private:
  base::Duration HeaderTimeout() const {
    return opts_.read_header_timeout > base::Duration::zero() ? opts_.read_header_timeout
                                                              : opts_.read_timeout;
  }

  bool Handshake() {
    auto* session = dynamic_cast<tls::TLSConn*>(conn_.get());
    if (!session) return true;
    // fails only when closed or without deadlines
    (void)conn_->SetDeadline(DeadlineIn(HeaderTimeout()));
    if (base::Error err = session->Handshake()) {
      state_.Log(base::Sprintf("http: TLS handshake error from %s: %v", conn_->RemoteAddr(), err));
      return false;
    }
    tls_ = true;
    server_name_ = session->ServerName();
    (void)conn_->SetDeadline(base::Time{});  // fails only when closed or without deadlines
    return true;
  }

  bool ServeOne(bool first) {
    base::Duration wait = HeaderTimeout();
    if (!first) {
      base::Duration idle =
          opts_.idle_timeout > base::Duration::zero() ? opts_.idle_timeout : opts_.read_timeout;
      wait = (wait == base::Duration::zero() || idle == base::Duration::zero())
                 ? base::Duration::zero()
                 : std::max(wait, idle);
    }
    base::Time start = base::Now();
    // fails only when closed or without deadlines
    (void)conn_->SetReadDeadline(wait > base::Duration::zero() ? start + wait : base::Time{});
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts_.max_header_bytes));
    parser.body_limit(boost::none);
    beast::error_code ec;
    internal::GuardedRead(ec, [&] { beast::http::read_header(stream_, buf_, parser, ec); });
    if (ec) {
      if (ec == beast::http::error::header_limit) {
        WriteRefusal(*conn_, 431);
      } else if (!stream_.conn_error() && ec != beast::http::error::end_of_stream &&
                 ec != beast::http::error::partial_message) {
        WriteRefusal(*conn_, 400);
      }
      return false;
    }
    // fails only when closed or without deadlines
    (void)conn_->SetReadDeadline(
        opts_.read_timeout > base::Duration::zero() ? start + opts_.read_timeout : base::Time{});
    // fails only when closed or without deadlines
    (void)conn_->SetWriteDeadline(DeadlineIn(opts_.write_timeout));

    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.proto = base::Sprintf("HTTP/%d.%d", head.version() / 10, head.version() % 10);
    for (const auto& field : head) {
      req.header.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!ParseTarget(req)) {
      WriteRefusal(*conn_, 400, "malformed request target");
      return false;
    }
    if (std::optional<internal::Refusal> refused =
            internal::CheckFraming(req.header, head.version())) {
      WriteRefusal(*conn_, refused->status, refused->detail);
      return false;
    }
    if (req.host.empty()) {
      if (head.version() >= 11 && !HasHeader(req.header, "Host")) {
        WriteRefusal(*conn_, 400, "missing required Host header");
        return false;
      }
      req.host = GetHeader(req.header, "Host");
    }
    req.content_length =
        parser.chunked() ? -1 : static_cast<int64_t>(parser.content_length().value_or(0));
    req.remote_addr = conn_->RemoteAddr().String();
    req.local_addr = conn_->LocalAddr().String();
    req.tls = tls_;
    req.tls_server_name = server_name_;

    bool keep = head.version() >= 11 && parser.keep_alive();
    ConnResponse resp(*conn_, req.method == "HEAD", head.version() >= 11, !keep || state_.Closed());
    bool expect = head.version() >= 11 &&
                  base::EqualFoldASCII(GetHeader(req.header, "Expect"), "100-continue");
    auto body = std::make_shared<BodyReader>(stream_, buf_, parser, *conn_, resp, expect);
    req.body = body;
    if (!Call(resp, req)) {
      body->Invalidate();
      return false;
    }
    if (!body->Done() && !resp.HeadSent()) {
      // The body cannot be read away behind a client that waits for 100 Continue.
      bool drainable = (!expect || body->Started()) && req.content_length >= 0 &&
                       req.content_length <= kMaxDrain;
      if (!drainable) resp.SetClose();
    }
    resp.Finish();
    body->Invalidate();
    if (resp.MustClose()) return false;
    if (!body->Done() && !body->Drain(kMaxDrain)) return false;
    (void)conn_->SetWriteDeadline(base::Time{});  // fails only when closed or without deadlines
    return true;
  }

  // The handler; false when it threw (the connection is then dropped without an answer).
  bool Call(ConnResponse& resp, const Request& req) {
    try {
      opts_.handler->ServeHTTP(resp, req);
      return true;
    } catch (const std::exception& e) {
      state_.Log(base::Sprintf("http: exception serving %s: %s", req.remote_addr, e.what()));
    } catch (...) {
      state_.Log(base::Sprintf("http: exception serving %s", req.remote_addr));
    }
    return false;
  }

  ServerState& state_;
  const ServerOptions& opts_;
  base::ConnPtr conn_;
  ConnStream stream_;
  beast::flat_buffer buf_;
  bool tls_ = false;
  std::string server_name_;
};

class TLSListener final : public base::Listener {
 public:
  TLSListener(base::ListenerPtr inner, tls::ServerConfig config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  base::ConnResult Accept() override {
    base::ConnResult r = inner_->Accept();
    if (r.err) return r;
    return {tls::Server(std::move(r.conn), config_), {}};
  }
  base::Error Close() override { return inner_->Close(); }
  base::Addr Addr() const override { return inner_->Addr(); }

 private:
  base::ListenerPtr inner_;
  tls::ServerConfig config_;
};

void ServeTracked(const std::shared_ptr<ServerState>& state, const base::ConnPtr& conn) {
  // The parsers' and the handler's exceptions are caught where they are called; this is the
  // last edge, so that whatever is left ends this connection alone.
  (void)base::GuardWork("HTTP connection", [&] { ConnServer(*state, conn).Run(); });
  (void)conn->Close();  // nothing to do if closing fails
  state->conns.Untrack(conn);
}

}  // namespace

Server::Server(ServerOptions options) : state_(std::make_shared<ServerState>()) {
  state_->opts = std::move(options);
  state_->full = base::Errorf("%d connections open already", state_->opts.max_conns);
}

Server::~Server() {
  (void)Close();  // nothing to do if closing fails
}

base::Error Server::Serve(base::ListenerPtr listener) {
  if (!state_->listeners.Track(listener)) return kErrServerClosed;
  // The connections' tasks, told Done once each has ended and let go of the connection.
  const auto tasks = std::make_shared<base::WaitGroup>();
  base::Duration pause{};
  base::Error result;
  for (;;) {
    base::ConnResult accepted = listener->Accept();
    if (accepted.err) {
      if (state_->Closed()) {
        result = kErrServerClosed;
        break;
      }
      if (base::IsTemporaryAcceptError(accepted.err)) {
        pause = pause == base::Duration::zero()
                    ? std::chrono::milliseconds(5)
                    : std::min<base::Duration>(pause * 2, std::chrono::seconds(1));
        state_->closed_signal.WaitFor(pause);
        continue;
      }
      result = accepted.err;
      break;
    }
    pause = base::Duration::zero();
    base::ConnPtr conn = std::move(accepted.conn);
    const size_t max = state_->opts.max_conns;
    if (max > 0 && state_->conns.Size() >= max) {
      (void)conn->Close();  // nothing to do if closing fails
      base::ReportRefused(
          state_->opts.task_options.purpose ? state_->opts.task_options.purpose : "HTTP connection",
          state_->full);
      continue;
    }
    if (!state_->conns.Track(conn)) {
      (void)conn->Close();  // nothing to do if closing fails
      result = kErrServerClosed;
      break;
    }
    tasks->Add(1);  // a refused start tells the group Done itself
    base::TaskOptions options = state_->opts.task_options;
    if (!options.purpose) options.purpose = "HTTP connection";
    options.group = tasks;
    base::TaskResult started =
        base::TryGo([state = state_, conn] { ServeTracked(state, conn); }, std::move(options));
    if (started.err) {
      // Refused: this one connection is closed, the server goes on accepting.
      (void)conn->Close();  // nothing to do if closing fails
      state_->conns.Untrack(conn);
    }
  }
  state_->listeners.Untrack(listener);
  tasks->Wait();
  return result;
}

void Server::ServeConn(base::ConnPtr conn) {
  if (!state_->conns.Track(conn)) {
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  ServeTracked(state_, conn);
}

base::Error Server::Close() {
  if (!state_->listeners.CloseAll()) return {};
  state_->closed_signal.Close();
  state_->conns.CloseAll();
  return {};
}

base::ListenerPtr NewTLSListener(base::ListenerPtr inner, tls::ServerConfig config) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(config));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace qev::platform::http
