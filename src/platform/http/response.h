// HTTP/1.1 exchanges over a `Conn` for the tunnel's own handshakes: a request head written as
// text, and one response head (and body) read from the connection.
//
// `ReadResponse` reads exactly one response. A 1xx answer, or a 2xx answer to CONNECT, has no
// body: the bytes after its head belong to whatever the connection carries next (a tunnel, a
// WebSocket) and come back as `leftover`. Any other answer's body is read to its end (within
// `kMaxBody`), so that a second request can follow on the same connection.
//
// Request parts come from configuration (addresses, credentials); `WriteRequest` refuses control
// characters in them, so that no part can add a header or end the head early.
//
// The functions keep no state; one exchange at a time per connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "platform/http/client_limits.h"

namespace qev::platform::http {

// Headers in the order they were given or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Writes "<method> <target> HTTP/1.1", the headers and the blank line in one write.
base::Error WriteRequest(base::Conn& conn, std::string_view method, std::string_view target,
                         const Headers& headers);

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  // The first value of the header `name` (compared without regard to case); empty if none.
  std::string Header(std::string_view name) const;
};

struct [[nodiscard]] ResponseResult {
  Response response;
  // Bytes read past the response; they belong to the stream that follows it.
  std::string leftover;
  base::Error err;
};

// The largest body read from an answer (an error beyond it): the limit of every client.
inline constexpr size_t kMaxBody = kMaxResponseBody;

// Reads one response; `to_connect` tells that it answers a CONNECT request. Errors of the
// connection are returned unchanged; a malformed response fails with "malformed HTTP response:
// <reason>".
ResponseResult ReadResponse(base::Conn& conn, bool to_connect);

}  // namespace qev::platform::http
