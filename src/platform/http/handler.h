// The server side of HTTP as handlers see it: a request, a response writer and the handler
// interface, so that wrappers (compression, authentication, routing) can be written once for
// every server that serves handlers (server.h).
//
// A handler serves one request on the task that calls it. It sets response headers through
// `Header()`, then calls `WriteHeader` once (or lets the first `Write` send 200), then writes
// the body; `Flush` sends what was written so far. A response writer and the request's body
// belong to that one request and task, and are valid only while the handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "platform/http/response.h"

namespace qev::platform::http {

struct Request {
  std::string method;
  // The request target as it was received: "/a%20b?x=1", "http://host/p" (a proxy request),
  // "host:443" (CONNECT) or "*".
  std::string target;
  Headers header;

  // Filled by the server; requests made in code may leave them empty.
  std::string proto = "HTTP/1.1";
  // The Host header, or the authority of an absolute or CONNECT target.
  std::string host;
  // The path decoded ("/a b"), as written ("/a%20b"), and the query as written (without "?").
  std::string path;
  std::string raw_path;
  std::string raw_query;
  // The declared body length; -1 when the body is chunked.
  int64_t content_length = 0;
  // The body; its reads end with `kEOF`. Never null from the server.
  std::shared_ptr<base::Reader> body;
  // The peer's address ("127.0.0.1:51000") and the connection's own.
  std::string remote_addr;
  std::string local_addr;
  // Whether the request came over TLS, and the server name the client asked for (SNI).
  bool tls = false;
  std::string tls_server_name;
  // The path variables of the route that matched (router.h).
  std::map<std::string, std::string> vars;

  // The first value of the query parameter `key` (decoded), empty when absent.
  std::string Query(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the header was written have no effect.
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::IoResult Write(std::span<const uint8_t> data) = 0;
  // Sends the head and the body written so far; writers without a connection do nothing.
  virtual base::Error Flush() { return {}; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// A handler that calls fn.
HandlerPtr HandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn);

// The first value of header `name` (compared without regard to case); empty if none.
std::string GetHeader(const Headers& h, std::string_view name);
// Whether header `name` is present (even with an empty value).
bool HasHeader(const Headers& h, std::string_view name);
// Replaces every value of `name` by `value`.
void SetHeader(Headers& h, std::string_view name, std::string value);
void DelHeader(Headers& h, std::string_view name);

// Answers with `status` and the text `message` followed by a line feed as a plain-text body.
void Error(ResponseWriter& w, std::string_view message, int status);
// Answers `status` with the header Location set to `location` and no body.
void Redirect(ResponseWriter& w, std::string location, int status);

// The value of `key` in a query text ("a=1&b=x%20y"), decoded ("+" is a blank); empty if none.
std::string QueryValue(std::string_view raw_query, std::string_view key);
// Percent-decoding of a URL path ("+" stays); nullopt for a malformed escape.
std::optional<std::string> UnescapePath(std::string_view escaped);
// Percent-encoding of a path for a Location header or a link: bytes outside the unreserved set
// and "/" are escaped.
std::string EscapePath(std::string_view path);

}  // namespace qev::platform::http
