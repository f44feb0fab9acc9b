// The request is written by hand; the answer is parsed by Boost.Beast's response parser over the
// stream adapter of conn_stream.h, the body read through a buffer body straight into the
// caller's buffer.
#include "platform/http/transport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "platform/http/conn_stream.h"
#include "platform/http/handler.h"
#include "platform/tls/tls.h"

namespace qev::platform::http {

namespace beast = boost::beast;
using internal::ConnStream;

namespace {

using Parser = beast::http::response_parser<beast::http::buffer_body>;

// The request head is built by joining strings, so a CR or LF inside a part would end its line
// early and begin another field.
bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// An error of the connection itself, such as a timeout, wins over what the parser made of it. An
// end of stream in mid-message becomes kErrUnexpectedEOF, so a truncated answer is not mistaken
// for a complete one.
base::Error ParseFailure(const ConnStream& stream, const beast::error_code& ec) {
  if (const base::Error& err = stream.conn_error(); err && err != base::kEOF) return err;
  if (ec == beast::http::error::partial_message || ec == boost::asio::error::eof ||
      ec == beast::http::error::end_of_stream) {
    return base::kErrUnexpectedEOF;
  }
  return base::NewError("malformed HTTP response: " + ec.message());
}

// Is both the response handed to the caller and the source of its body. ReadHead must succeed
// before Read is called, since it creates the parser that Read continues with.
class Exchange final : public ClientResponse, public base::Reader {
 public:
  explicit Exchange(base::ConnPtr conn) : conn_(std::move(conn)), stream_(*conn_) {}
  ~Exchange() override { (void)conn_->Close(); }  // nothing to do if closing fails

  base::Error ReadHead(bool head_request) {
    for (;;) {
      // A parser handles one message, so each head gets a new one. `buf_` is kept across rounds,
      // as it may already hold the start of the next head.
      parser_.emplace();
      // Beast's default body limit would make long answers fail; the caller reads in pieces, so
      // none is needed.
      parser_->body_limit(boost::none);
      parser_->header_limit(1 << 20);
      // An answer to HEAD may announce a length, but no body follows; without this the parser
      // would wait for one.
      if (head_request) parser_->skip(true);
      beast::error_code ec;
      internal::GuardedRead(ec, [&] { beast::http::read_header(stream_, buf_, *parser_, ec); });
      if (ec) return ParseFailure(stream_, ec);
      unsigned code = parser_->get().result_int();
      // Interim answers are dropped: for 100 followed by 200, the loop runs twice and reports 200.
      // 101 is final, as no other answer follows it.
      if (code >= 100 && code < 200 && code != 101) continue;
      const auto& h = parser_->get();
      status = static_cast<int>(code);
      reason = std::string(h.reason());
      for (const auto& field : h) {
        header.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      if (auto len = parser_->content_length(); len && !parser_->chunked()) {
        content_length = static_cast<int64_t>(*len);
      }
      done_ = parser_->is_done();
      // These answers have no body, whatever their fields say. HEAD keeps the announced length for
      // the caller; 204 and 304 report 0.
      if (head_request || code == 204 || code == 304) {
        content_length = head_request ? content_length : 0;
        done_ = true;
      }
      return {};
    }
  }

  base::IoResult Read(std::span<uint8_t> out) override {
    if (closed_) return {0, base::kErrClosed};
    if (done_) return {0, base::kEOF};
    // A failure is remembered, so later reads repeat it without touching the parser again.
    if (err_) return {0, err_};
    // With no room to fill, the loop below would go round without progress.
    if (out.empty()) return {};
    // One read_some may consume only chunk framing and yield no body bytes, hence the loop until
    // there are bytes, an end or an error.
    for (;;) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      beast::error_code ec;
      internal::GuardedRead(ec, [&] { beast::http::read_some(stream_, buf_, *parser_, ec); });
      // Beast lowers body().size as it fills the buffer: with 4096 bytes offered and 4000 left
      // over, n is 96.
      size_t n = out.size() - parser_->get().body().size;
      // The caller's buffer is full, which is no failure: the next Read supplies another.
      if (ec == beast::http::error::need_buffer) ec = {};
      if (parser_->is_done()) done_ = true;
      if (ec) {
        err_ = ParseFailure(stream_, ec);
        return {n, err_};
      }
      if (done_) (void)conn_->Close();  // nothing to do if closing fails
      // The last bytes come without kEOF: a body of 5 bytes may give {5, no error}, and the next
      // call gives {0, kEOF} through `done_`.
      if (n > 0 || done_) return {n, done_ && n == 0 ? base::kEOF : base::Error()};
    }
  }

  void Close() override {
    closed_ = true;
    (void)conn_->Close();  // nothing to do if closing fails
  }

 private:
  // Must stay declared before `stream_`, which is constructed from *conn_.
  base::ConnPtr conn_;
  ConnStream stream_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  bool done_ = false;
  bool closed_ = false;
  base::Error err_;
};

// A reader that hands out the response object's own body stream, keeping it alive.
class BodyOf final : public base::Reader {
 public:
  // The pointer does not own the response, as the response owns this body and owning it back would
  // form a cycle. The body may be read only while the response exists.
  explicit BodyOf(Exchange* e) : e_(e) {}
  base::IoResult Read(std::span<uint8_t> out) override { return e_->Read(out); }

 private:
  Exchange* e_;  // owned by the response this body belongs to
};

// Frames the body by the sign of content_length: negative sends chunks until kEOF, otherwise
// exactly that many bytes are sent. RoundTrip picks the matching header field by the same test.
base::Error WriteBody(base::Conn& conn, const ClientRequest& req) {
  if (!req.body) return {};
  std::vector<uint8_t> buf(32 * 1024);
  const bool chunked = req.content_length < 0;
  int64_t left = req.content_length;
  while (chunked || left > 0) {
    size_t want = chunked ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    base::IoResult r = req.body->Read({buf.data(), want});
    // Bytes are sent before the error is looked at, since a read may return both. Skipping empty
    // reads matters too: a chunk of size 0 would end the body.
    if (r.n > 0) {
      std::string frame;
      // The size is in hexadecimal: 11 bytes are preceded by "b", a full buffer of 32768 by
      // "8000".
      if (chunked) frame = base::Sprintf("%x\r\n", r.n);
      frame.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (chunked) frame.append("\r\n");
      if (base::Error err = base::WriteAll(conn, base::AsBytes(frame)).err) return err;
      left -= static_cast<int64_t>(r.n);
    }
    if (r.err == base::kEOF) break;
    if (r.err) return r.err;
  }
  // The source ended early, say after 5 of 20 announced bytes; the server would still be waiting
  // for the rest.
  if (!chunked && left > 0) return base::kErrUnexpectedEOF;
  if (chunked) return base::WriteAll(conn, base::AsBytes(std::string_view("0\r\n\r\n"))).err;
  return {};
}

}  // namespace

void RemoveHopByHopHeaders(Headers& h) {
  // Fields named by Connection go first, because the list below deletes Connection itself.
  // "Connection: close, X-Trace" also removes X-Trace.
  for (const std::string& named : base::Split(GetHeader(h, "Connection"), ",")) {
    std::string_view name = base::TrimSpace(named);
    if (!name.empty()) DelHeader(h, name);
  }
  for (std::string_view name :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
        "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    DelHeader(h, name);
  }
}

// Uses a new connection for each call. Scheme, address and header fields are checked before
// dialing, so a request refused for them opens no connection.
RoundTripResult RoundTrip(const TransportOptions& options, const ClientRequest& req) {
  if (req.scheme != "http" && req.scheme != "https") {
    return {nullptr, base::Errorf("unsupported protocol scheme %q", req.scheme)};
  }
  if (req.addr.empty()) return {nullptr, base::NewError("http: no Host in request URL")};
  std::string addr = req.addr;
  // An address without a port gets the scheme's default: "a.example" with https becomes
  // "a.example:443".
  if (base::SplitHostPort(addr).err) {
    addr = base::JoinHostPort(addr, req.scheme == "https" ? "443" : "80");
  }
  const std::string& host = req.host.empty() ? req.addr : req.host;
  if (HasLineBreak(req.method) || HasLineBreak(req.target) || HasLineBreak(host) ||
      req.method.find(' ') != std::string::npos || req.target.find(' ') != std::string::npos) {
    return {nullptr, base::NewError("http: invalid request line or Host")};
  }
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  head += "Host: " + host + "\r\n";
  for (const auto& [name, value] : req.header) {
    // These fields are written here from the request's own members; a second copy could contradict
    // the framing in use.
    if (base::EqualFoldASCII(name, "Host") || base::EqualFoldASCII(name, "Content-Length") ||
        base::EqualFoldASCII(name, "Transfer-Encoding") ||
        base::EqualFoldASCII(name, "Connection")) {
      continue;
    }
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) {
      return {nullptr, base::Errorf("http: invalid header field %q", name)};
    }
    head += name + ": " + value + "\r\n";
  }
  if (req.body && req.content_length < 0) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.body || req.content_length > 0 || req.method == "POST" || req.method == "PUT") {
    // Without a body the length is 0 even if content_length says otherwise, because WriteBody then
    // sends nothing. A GET with neither gets no length field.
    head += "Content-Length: " + std::to_string(req.body ? req.content_length : 0) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";

  base::ConnResult dialed =
      options.dial ? options.dial(addr) : base::DialTCP(addr, {.timeout = options.dial_timeout});
  if (dialed.err) return {nullptr, dialed.err};
  base::ConnPtr conn = dialed.conn;
  if (req.scheme == "https") {
    tls::ClientConfig tc;
    // The name comes from the dialed address, even when req.host sets a different Host field.
    tc.server_name = base::SplitHostPort(addr).host;
    tc.insecure_skip_verify = options.insecure_skip_verify;
    tls::TLSConnPtr session = tls::Client(conn, std::move(tc));
    if (base::Error err = session->Handshake()) {
      (void)session->Close();  // nothing to do if closing fails
      return {nullptr, err};
    }
    conn = session;
  }
  // From here on the exchange closes the connection when it is destroyed, which covers the error
  // return below.
  auto exchange = std::make_unique<Exchange>(conn);
  base::Error err = base::WriteAll(*conn, base::AsBytes(head)).err;
  if (!err) err = WriteBody(*conn, req);
  if (!err) err = exchange->ReadHead(req.method == "HEAD");
  if (err) return {nullptr, err};
  // Moving the unique_ptr leaves the Exchange where it is, so the address held by the body stays
  // valid.
  exchange->body = std::make_shared<BodyOf>(exchange.get());
  return {std::move(exchange), {}};
}

}  // namespace qev::platform::http
