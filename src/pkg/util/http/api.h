// What the admin API handlers are written against: the per-request `Context`, the
// status-carrying `Error`, the handler signature `APIHandler`, the adapter `MakeHTTPHandlerFunc`
// that turns such a handler into an HTTP handler, and the request logger.
//
// Answers: a handler's error becomes its status (the error's own `Code` when the error itself is
// an `Error`, 500 for any other error, one that only wraps an `Error` included) with the JSON
// body {"Code":...,"Msg":...} and a line feed, and a warn line "http response [%s]: error: %v";
// a raw result is written as it stands (status 200, content type from its first bytes); a JSON
// result is written compactly with "Content-Type: application/json" and a line feed; no result
// gives 200 and an empty body.
//
// Request bodies are read whole through `Context::Body`, up to `kMaxBodyBytes`.
//
// Everything here is safe from any number of requests at once; a `Context` belongs to its
// request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "platform/http/handler.h"

namespace qev::util::http {

// The largest request body that a handler reads: far above any configuration file or record.
inline constexpr size_t kMaxBodyBytes = size_t{4} << 20;

inline const base::Error kErrBodyTooLarge = base::NewError("http: request body too large");

// An error with the HTTP status that answers it; its text is the cause's text.
class Error final : public base::ErrorImpl {
 public:
  Error(int code, base::Error err) : Code(code), Err(std::move(err)) {}
  std::string Message() const override { return Err.Text(); }
  std::vector<base::Error> Causes() const override { return {Err}; }

  const int Code;
  const base::Error Err;
};

// An `Error` with that status whose cause has `message` as its text.
base::Error NewError(int code, std::string message);

// The error body.
struct GeneralResponse {
  int64_t Code = 0;
  std::string Msg;
};
const base::json::Record& JsonRecord(const GeneralResponse*);

// One API call.
class Context {
 public:
  Context(platform::http::ResponseWriter& resp, const platform::http::Request& req)
      : Req(req), Resp(resp), vars(req.vars) {}

  // The first value of that URL query parameter, empty when absent.
  std::string Query(std::string_view key) const { return Req.Query(key); }
  // The path variable `key` as the router matched it, empty when absent.
  std::string Param(std::string_view key) const;
  // The whole request body; `kErrBodyTooLarge` (wrapped, with the limit) beyond `kMaxBodyBytes`.
  std::pair<std::string, base::Error> Body() const;
  // The body decoded leniently into `target`.
  template <class T>
  base::Error BindJSON(T* target) const {
    auto [body, err] = Body();
    if (err) return err;
    return base::json::Unmarshal(body, target);
  }

  const platform::http::Request& Req;
  platform::http::ResponseWriter& Resp;

 private:
  const std::map<std::string, std::string>& vars;
};

// What a handler gives: nothing, raw bytes, a JSON value, or an error.
struct [[nodiscard]] Result {
  enum class Kind { kNone, kRaw, kJSON };
  Kind kind = Kind::kNone;
  std::string body;  // the bytes of a raw result; the compact JSON of a JSON result
  base::Error err;
};

inline Result NoResult() {
  return {};
}
inline Result Fail(base::Error err) {
  return {Result::Kind::kNone, {}, std::move(err)};
}
inline Result Raw(std::string body) {
  return {Result::Kind::kRaw, std::move(body), {}};
}
template <class T>
Result JSON(const T& value) {
  Result r{Result::Kind::kJSON, {}, {}};
  if (base::Error err = base::json::Marshal(value, &r.body)) return Fail(err);
  return r;
}

using APIHandler = std::function<Result(Context&)>;

platform::http::HandlerPtr MakeHTTPHandlerFunc(APIHandler handler);

// Logs "http request: [%s]" before and "http response [%s]: code [%d]" after `next` at info
// level, with the URL path and the status that `next` answered (200 unless it wrote another).
platform::http::HandlerPtr NewRequestLogger(platform::http::HandlerPtr next);

}  // namespace qev::util::http
