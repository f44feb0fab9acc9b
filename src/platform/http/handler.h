// The server side of HTTP as handlers see it: a request, a response writer and the handler
// interface, so that wrappers (compression, authentication) can be written once for every server
// that serves handlers.
//
// A handler serves one request on the task that calls it. It sets response headers through
// `Header()`, then calls `WriteHeader` once (or lets the first `Write` send 200), then writes
// the body. A response writer belongs to that one request and task.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "platform/http/response.h"

namespace qev::platform::http {

struct Request {
  std::string method;
  std::string target;
  Headers header;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the header was written have no effect.
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::IoResult Write(std::span<const uint8_t> data) = 0;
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
// Replaces every value of `name` by `value`.
void SetHeader(Headers& h, std::string_view name, std::string value);
void DelHeader(Headers& h, std::string_view name);

// Answers with `status` and the text `message` followed by a line feed as a plain-text body.
void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace qev::platform::http
