// HTTP/2 (RFC 9113) on one connection that has already agreed on "h2" (TLS with ALPN), served
// through the same handlers as HTTP/1.1 (handler.h), on libnghttp2.
//
// `ServeHTTP2` runs on the caller's task until the connection ends or fails, and closes it. Each
// request is handed to the handler on a task of its own once its headers have arrived; its body
// streams in as the handler reads it (the peer's window grows only by what was read, so a slow
// handler holds the sender back), and the answer streams out as the handler writes it (a writer
// waits while 256 KiB of it are not yet sent). At most 100 streams are open at once. The
// framing headers of an answer (Transfer-Encoding, Connection and the other hop-by-hop headers)
// are not sent: HTTP/2 frames the body itself. A request whose header list is larger than
// `max_header_bytes` (each field counted as name, value and 32 bytes) is answered 431 and its
// stream reset, without the handler; the connection goes on.
//
// It returns only once every handler task it started has ended; closing the connection from
// another task ends it.
#pragma once

#include "base/conn.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace qev::platform::http {

struct HTTP2Options {
  // The TLS server name the client asked for, given to every request.
  std::string tls_server_name;
  // The connection's read limit for the first request and between requests; zero: none.
  base::Duration idle_timeout{};
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
};

void ServeHTTP2(base::ConnPtr conn, const HandlerPtr& handler, const HTTP2Options& options);

}  // namespace qev::platform::http
