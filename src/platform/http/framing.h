// Internal to the server: what HTTP/1.1 refuses in a request's framing and Host (RFC 9112 3.2,
// 6.1-6.3), checked before a handler sees the request, so that no body is framed one way here
// and another way by whoever the request is passed on to.
//
// Refused: more than one Host, or a Host that is not uri-host[":" port] (a bracketed IPv6
// address, or a name or IPv4 address of unreserved, sub-delimiter and percent-escaped bytes;
// the port decimal digits; empty is valid) - 400; a Transfer-Encoding beside a Content-Length
// or in an HTTP/1.0 request - 400; codings other than exactly "chunked" - 501. The parser has
// already refused a Content-Length that is not one number and a Transfer-Encoding after a
// Content-Length or a chunked one. Pure.
#pragma once

#include <optional>
#include <string>

#include "platform/http/response.h"

namespace qev::platform::http::internal {

struct Refusal {
  int status;
  std::string detail;
};

// `version` is the request's, 11 for HTTP/1.1.
std::optional<Refusal> CheckFraming(const Headers& header, unsigned version);

}  // namespace qev::platform::http::internal
