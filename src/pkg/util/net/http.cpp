/*
 * Wraps handlers in two ways: one puts a compressing writer between the inner handler and the
 * response, the other checks credentials before the inner handler runs. The compressing writer
 * settles at the status whether the body is compressed, because headers can no longer change after
 * that, and it must be finished once the handler returns. The credential check either calls the
 * next handler or waits and answers 401 itself.
 */
#include "pkg/util/net/http.h"

#include "base/bytes.h"
#include "base/json/base64.h"
#include "base/strings.h"
#include "base/timer.h"
#include "pkg/util/util/util.h"
#include "platform/http/gzip.h"

namespace qev::util::net {
namespace {

using platform::http::Headers;

// Body writes through the gzip writer, header and status straight to the request's writer.
class gzipResponseWriter final : public platform::http::ResponseWriter {
 public:
  gzipResponseWriter(platform::http::ResponseWriter& w, bool head)
      : w_(w), body_(w), gz_(body_), head_(head) {}

  Headers& Header() override { return w_.Header(); }

  void WriteHeader(int status) override {
    // Only the first status counts; a repeated call must not touch headers that have already gone
    // out.
    if (wrote_header_) return;
    wrote_header_ = true;
    if (status == 204 || status == 206 || status == 304) {
      plain_ = true;  // no body, or a part of the uncompressed one
      platform::http::DelHeader(w_.Header(), "Content-Encoding");
    } else {
      platform::http::DelHeader(w_.Header(), "Content-Length");
    }
    w_.WriteHeader(status);
  }

  base::IoResult Write(std::span<const uint8_t> data) override {
    // A handler that writes without a status means 200, and the headers must be settled before the
    // first body byte.
    if (!wrote_header_) WriteHeader(200);
    if (plain_) return w_.Write(data);
    // Reports the full size, so the handler sees a normal write.
    if (head_) return {data.size(), {}};  // an answer to HEAD has no body
    return gz_.Write(data);
  }

  // Writes the rest of the compressed body and the gzip trailer, where there is a body.
  void Finish() {
    // A handler that wrote nothing still gets a 200, with an empty gzip stream as its body.
    if (!wrote_header_) WriteHeader(200);
    if (!plain_ && !head_) (void)gz_.Close();  // nothing to do if closing fails
  }

 private:
  // The response body as a writer, for the gzip writer.
  struct Body final : base::Writer {
    explicit Body(platform::http::ResponseWriter& w) : w(w) {}
    base::IoResult Write(std::span<const uint8_t> data) override { return w.Write(data); }
    platform::http::ResponseWriter& w;
  };

  platform::http::ResponseWriter& w_;
  // Declared before gz_, since members are built in this order and gz_ is constructed on body_.
  Body body_;
  platform::http::GzipWriter gz_;
  const bool head_;
  bool wrote_header_ = false;
  bool plain_ = false;
};

}  // namespace

void HTTPGzipWrapper::ServeHTTP(platform::http::ResponseWriter& w,
                                const platform::http::Request& r) {
  if (platform::http::GetHeader(r.header, "Accept-Encoding").find("gzip") == std::string::npos) {
    h_->ServeHTTP(w, r);
    return;
  }
  // Set before the handler runs, so that it is in place when the status is written; gw takes it
  // out again for 204, 206 and 304.
  platform::http::SetHeader(w.Header(), "Content-Encoding", "gzip");
  gzipResponseWriter gw(w, r.method == "HEAD");
  h_->ServeHTTP(gw, r);
  gw.Finish();
}

std::shared_ptr<HTTPGzipWrapper> MakeHTTPGzipHandler(platform::http::HandlerPtr h) {
  return std::make_shared<HTTPGzipWrapper>(std::move(h));
}

bool HTTPAuthMiddleware::Passes(const platform::http::Request& r) const {
  std::string auth = platform::http::GetHeader(r.header, "Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The length is checked first; the scheme matches in any letter case, so "basic " passes too.
  if (auth.size() < kPrefix.size() ||
      !base::EqualFoldASCII(auth.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  std::vector<uint8_t> decoded;
  if (base::json::DecodeBase64(std::string_view(auth).substr(kPrefix.size()), &decoded)) {
    return false;
  }
  std::string_view cred = base::AsString(decoded);
  // The first colon splits, so "a:b:c" is user "a" with password "b:c".
  size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return false;
  if (!util::ConstantTimeEqString(cred.substr(0, colon), user_)) return false;
  return util::ConstantTimeEqString(cred.substr(colon + 1), passwd_);
}

void HTTPAuthMiddleware::Refuse(platform::http::ResponseWriter& w) const {
  if (authFailDelay_ > base::Duration::zero()) {
    // Blocks the calling thread until the timer fires, before any header is set.
    base::NewTimer(authFailDelay_, clock_).C().Recv();
  }
  platform::http::SetHeader(w.Header(), "WWW-Authenticate", "Basic realm=\"Restricted\"");
  platform::http::Error(w, "Unauthorized", 401);
}

platform::http::HandlerPtr HTTPAuthMiddleware::Middleware(platform::http::HandlerPtr next) const {
  return platform::http::HandlerFunc(
      [self = *this, next](platform::http::ResponseWriter& w, const platform::http::Request& r) {
        // Both must be empty to skip the check: user "admin" with an empty password still needs
        // credentials.
        if ((self.user_.empty() && self.passwd_.empty()) || self.Passes(r)) {
          next->ServeHTTP(w, r);
        } else {
          self.Refuse(w);
        }
      });
}

std::shared_ptr<HTTPAuthMiddleware> NewHTTPAuthMiddleware(std::string user, std::string passwd,
                                                          base::Clock* clock) {
  return std::make_shared<HTTPAuthMiddleware>(std::move(user), std::move(passwd), clock);
}

}  // namespace qev::util::net
