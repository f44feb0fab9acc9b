// One HTTP/1.1 exchange as a client, over a connection of our own dialer: the request written
// (its body streamed, chunked when its length is not known), the answer's head read and its body
// handed out as a stream, for the forwarding proxy and the reverse proxy of the plugins.
//
// Each `RoundTrip` dials a fresh connection (TCP, with TLS for "https") and sends
// "Connection: close"; the connection is closed when the answer's body is closed or has been
// read to its end. No proxy of the environment is ever used. Informational answers (1xx but
// 101) are skipped. The body of an answer to HEAD, or one that may carry none, is empty.
//
// The request's hop-by-hop headers are the caller's business; the framing headers
// (Content-Length, Transfer-Encoding) and Host are written from the request's fields, those in
// `header` are dropped. Values holding line breaks fail the request.
//
// `RoundTrip` keeps no state: it may run on any number of tasks at once. One answer belongs to
// one task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/http/response.h"

namespace qev::platform::http {

struct TransportOptions {
  // Opens the connection to "host:port"; none: a TCP dial within `dial_timeout`.
  std::function<base::ConnResult(const std::string& hostport)> dial;
  base::Duration dial_timeout = std::chrono::seconds(30);
  // For "https": accept any certificate of the server (a local service's self-signed one).
  bool insecure_skip_verify = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string scheme = "http";  // "http" or "https"
  std::string addr;             // "host:port" dialled ("host" alone takes the scheme's port)
  std::string target = "/";     // the request target as sent
  std::string host;             // the Host header; empty: `addr`
  Headers header;
  // The body and its length; -1: unknown (sent chunked). None: no body.
  std::shared_ptr<base::Reader> body;
  int64_t content_length = 0;
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  std::string reason;
  Headers header;
  // The declared length of the body, -1 when it is not known (chunked, or to the close).
  int64_t content_length = -1;
  // The body (decoded from chunks), ending with `kEOF`.
  std::shared_ptr<base::Reader> body;
  // Closes the connection; later body reads fail.
  virtual void Close() = 0;
};

struct [[nodiscard]] RoundTripResult {
  std::unique_ptr<ClientResponse> response;
  base::Error err;
};

RoundTripResult RoundTrip(const TransportOptions& options, const ClientRequest& req);

// The hop-by-hop headers of RFC 9110 (Connection, Keep-Alive, Proxy-Connection,
// Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade) and those
// named in Connection, removed from `h`.
void RemoveHopByHopHeaders(Headers& h);

}  // namespace qev::platform::http
