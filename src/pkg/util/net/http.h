// HTTP wrappers of the static-file plugin and the admin server: gzip-compressed responses and
// HTTP Basic authentication (handlers of platform/http).
//
// `HTTPGzipWrapper` compresses the body when the request's first "Accept-Encoding" value
// contains "gzip", and says so with "Content-Encoding: gzip". Since the compressed length is not
// the one the inner handler may have declared, its "Content-Length" is dropped. Answers that
// carry no body or only part of one (204, 206, 304) are passed on unchanged, decided when the
// status is written; an answer to HEAD gets the headers a GET would get and no body.
//
// `HTTPAuthMiddleware` lets a request through when both the user and the password are empty, or
// when its Basic credentials match them (compared in constant time, the password only after the
// user). Any other request waits the fail delay on its own task and gets 401 with
// `WWW-Authenticate: Basic realm="Restricted"` and the body "Unauthorized\n".
//
// Both are safe to serve any number of requests at once; the fail delay is set before serving.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "platform/http/handler.h"

namespace qev::util::net {

class HTTPGzipWrapper final : public platform::http::Handler {
 public:
  explicit HTTPGzipWrapper(platform::http::HandlerPtr h) : h_(std::move(h)) {}
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) override;

 private:
  platform::http::HandlerPtr h_;
};

std::shared_ptr<HTTPGzipWrapper> MakeHTTPGzipHandler(platform::http::HandlerPtr h);

class HTTPAuthMiddleware {
 public:
  // `clock` times the fail delay (the real clock by default) and must outlive the middleware.
  HTTPAuthMiddleware(std::string user, std::string passwd, base::Clock* clock = nullptr)
      : user_(std::move(user)), passwd_(std::move(passwd)), clock_(clock) {}

  void SetAuthFailDelay(base::Duration d) { authFailDelay_ = d; }
  // A handler that checks the credentials and then calls `next`; it keeps a copy of the
  // settings, so later changes of the middleware do not reach it.
  platform::http::HandlerPtr Middleware(platform::http::HandlerPtr next) const;

 private:
  bool Passes(const platform::http::Request& r) const;
  void Refuse(platform::http::ResponseWriter& w) const;

  const std::string user_;
  const std::string passwd_;
  base::Duration authFailDelay_{};
  base::Clock* clock_;
};

std::shared_ptr<HTTPAuthMiddleware> NewHTTPAuthMiddleware(std::string user, std::string passwd,
                                                          base::Clock* clock = nullptr);

}  // namespace qev::util::net
