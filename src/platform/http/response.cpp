// Responses are parsed by Boost.Beast's HTTP parser, fed through the stream adapter of
// conn_stream.h.
#include "platform/http/response.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/bytes.h"
#include "base/strings.h"
#include "platform/http/conn_stream.h"

namespace qev::platform::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using beast::error_code;

using internal::ConnStream;

// The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, are not negative
// and pass. A tab (0x09) counts as a control character.
bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The connection's own error goes first, so that a timeout is not hidden behind a parser code. An
// EOF is left to those codes because they tell where it fell: before the first byte of an answer
// it stays `kEOF`, in the middle of one it becomes `kErrUnexpectedEOF`.
base::Error ParseFailure(const ConnStream& stream, const error_code& ec) {
  if (const base::Error& err = stream.conn_error(); err && err != base::kEOF) return err;
  if (ec == beast::http::error::end_of_stream) return base::kEOF;
  if (ec == beast::http::error::partial_message || ec == net::error::eof) {
    return base::kErrUnexpectedEOF;
  }
  return base::NewError("malformed HTTP response: " + ec.message());
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

base::Error WriteRequest(base::Conn& conn, std::string_view method, std::string_view target,
                         const Headers& headers) {
  // A blank would shift the parts of the request line: the target "a b" would make it four words
  // instead of three.
  bool bad = HasControlChar(method) || HasControlChar(target) ||
             method.find(' ') != std::string_view::npos ||
             target.find(' ') != std::string_view::npos;
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) {
    // A colon ends a header name, so a name holding one would be read as a shorter name with a
    // different value.
    bad = bad || name.empty() || HasControlChar(name) || name.find(':') != std::string::npos ||
          HasControlChar(value);
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Checked before the only write, so a refused request leaves nothing on the connection.
  if (bad) return base::NewError("http: invalid character in the request head");
  head.append("\r\n");
  return base::WriteAll(conn, base::AsBytes(head)).err;
}

ResponseResult ReadResponse(base::Conn& conn, bool to_connect) {
  ConnStream stream(conn);
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(kMaxBody);
  ResponseResult out;
  error_code ec;
  internal::GuardedRead(ec, [&] { beast::http::read_header(stream, buf, parser, ec); });
  if (ec) {
    out.err = ParseFailure(stream, ec);
    return out;
  }
  // A reference into the parser, not a copy: the body that the second read adds is seen through it
  // too.
  const auto& msg = parser.get();
  int status = msg.result_int();
  bool tunnel = to_connect && status / 100 == 2;
  // The parser is already done after a head that can have no body, such as a 101. A 2xx to CONNECT
  // needs its own test, since a "Content-Length: 99" in it would make the parser take 99 bytes of
  // the tunnel for a body.
  if (!tunnel && !parser.is_done()) {
    internal::GuardedRead(ec, [&] { beast::http::read(stream, buf, parser, ec); });
    if (ec) {
      out.err = ParseFailure(stream, ec);
      return out;
    }
  }
  out.response.status = status;
  out.response.reason = std::string(msg.reason());
  for (const auto& field : msg) {
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (!tunnel) out.response.body = msg.body();
  // Each read consumes from the buffer what it parsed, so what remains is exactly what came after
  // the head or the body.
  auto rest = buf.data();
  out.leftover.assign(static_cast<const char*>(rest.data()), rest.size());
  return out;
}

}  // namespace qev::platform::http
