/*
 * Lets a Beast parser with an empty body type read just the head, then copies what it parsed into
 * a `Request` that owns its strings. Any failure returns early with the request left empty.
 */
#include "platform/http/request_head.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/format.h"
#include "platform/http/conn_stream.h"

namespace qev::platform::http {

namespace beast = boost::beast;

RequestHeadResult ReadRequestHead(base::Conn& conn, size_t max_bytes) {
  internal::ConnStream stream(conn);
  beast::flat_buffer buf;
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_bytes));
  beast::error_code ec;
  internal::GuardedRead(ec, [&] { beast::http::read_header(stream, buf, parser, ec); });
  RequestHeadResult out;
  if (ec) {
    // The order decides what the caller learns: the size limit first, then the connection's own
    // error, so a timeout is not reported as a malformed head. An EOF is passed over there because
    // it means a head cut short and becomes `kErrUnexpectedEOF`.
    if (ec == beast::http::error::header_limit) {
      out.err = kErrRequestHeaderTooLarge;
    } else if (const base::Error& err = stream.conn_error(); err && err != base::kEOF) {
      out.err = err;
    } else if (ec == beast::http::error::end_of_stream ||
               ec == beast::http::error::partial_message) {
      out.err = base::kErrUnexpectedEOF;
    } else {
      out.err = base::WrapWithText("malformed HTTP request: " + ec.message(), kErrMalformedRequest);
    }
    return out;
  }
  const auto& head = parser.get();
  Request& req = out.request;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  // Beast packs the version into one number: 11 gives 11 / 10 = 1 and 11 % 10 = 1, so "HTTP/1.1".
  req.proto = base::Sprintf("HTTP/%d.%d", head.version() / 10, head.version() % 10);
  for (const auto& field : head) {
    req.header.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.host = req.method == "CONNECT" ? req.target : GetHeader(req.header, "Host");
  req.remote_addr = conn.RemoteAddr().String();
  req.local_addr = conn.LocalAddr().String();
  out.leftover = beast::buffers_to_string(buf.data());
  return out;
}

}  // namespace qev::platform::http
