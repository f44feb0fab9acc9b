/*
 * Adapts handlers that return a Result to the platform's HTTP interface and logs requests around
 * them. The adapter builds a Context for the call, runs the handler and writes either the error as
 * JSON or the result according to its kind. The request logger wraps a further handler and passes
 * it a writer that forwards calls while noting the status, which is logged once that handler
 * returns.
 */
#include "pkg/util/http/api.h"

#include "base/bytes.h"
#include "base/format.h"
#include "pkg/util/http/guard.h"
#include "pkg/util/log/log.h"

namespace qev::util::http {

namespace ph = platform::http;

base::Error NewError(int code, std::string message) {
  return base::MakeError<Error>(code, base::NewError(std::move(message)));
}

// The pointer is unnamed and unused; its type merely selects this overload. The record is built on
// the first call, and C++ makes that initialisation of a static local happen once even with
// concurrent requests.
const base::json::Record& JsonRecord(const GeneralResponse*) {
  static const base::json::Record record("http.GeneralResponse",
                                         {
                                             base::json::Field::Of<&GeneralResponse::Code>("Code"),
                                             base::json::Field::Of<&GeneralResponse::Msg>("Msg"),
                                         });
  return record;
}

std::string Context::Param(std::string_view key) const {
  auto it = vars.find(std::string(key));
  return it == vars.end() ? std::string() : it->second;
}

std::pair<std::string, base::Error> Context::Body() const {
  std::string out;
  if (!Req.body) return {out, {}};
  // Refuses a declared length above the limit before reading anything. The cast keeps the
  // comparison signed, so a negative length is not taken for a huge one and goes on to the loop,
  // which counts the real bytes.
  if (Req.content_length > static_cast<int64_t>(kMaxBodyBytes)) {
    return {{}, base::Errorf("%w (limit %d bytes)", kErrBodyTooLarge, kMaxBodyBytes)};
  }
  uint8_t buf[16 * 1024];
  for (;;) {
    base::IoResult r = Req.body->Read(buf);
    // The bytes are kept before r.err is looked at, because a read may deliver its last data
    // together with the end of the body.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    // A body of exactly 4194304 bytes passes and one more byte fails. As the check follows each
    // read of at most 16384 bytes, out never grows past the limit by more than that.
    if (out.size() > kMaxBodyBytes) {
      return {{}, base::Errorf("%w (limit %d bytes)", kErrBodyTooLarge, kMaxBodyBytes)};
    }
    if (r.err == base::kEOF) return {out, {}};
    if (r.err) return {{}, r.err};
  }
}

ph::HandlerPtr MakeHTTPHandlerFunc(APIHandler handler) {
  return ph::HandlerFunc(
      [handler = std::move(handler)](ph::ResponseWriter& w, const ph::Request& r) {
        Context ctx(w, r);
        Result res = handler(ctx);
        if (res.err) {
          log::Warnf("http response [%s]: error: %v", r.path, res.err);
          // The cast looks at the outermost error only and does not search its causes.
          const auto* e = dynamic_cast<const Error*>(res.err.impl());
          WriteJSONError(w, e ? e->Code : 500, res.err.Text());
          return;
        }
        switch (res.kind) {
          case Result::Kind::kNone:
            w.WriteHeader(200);
            return;
          case Result::Kind::kRaw:
            (void)w.Write(base::AsBytes(res.body));  // the client may be gone
            return;
          case Result::Kind::kJSON:
            res.body += '\n';
            // Headers have to be set before WriteHeader, which fixes them for the response.
            ph::SetHeader(w.Header(), "Content-Type", "application/json");
            w.WriteHeader(200);
            (void)w.Write(base::AsBytes(res.body));  // the client may be gone
            return;
        }
      });
}

namespace {

// Passes everything on and records the status.
class responseWriter final : public ph::ResponseWriter {
 public:
  explicit responseWriter(ph::ResponseWriter& w) : w_(w) {}
  ph::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status counts. Write and Flush also set wrote_, as they commit the response
    // with 200: after a Write, a late WriteHeader(500) is still passed on, but code stays 200.
    if (!wrote_) code = status;
    wrote_ = true;
    w_.WriteHeader(status);
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    wrote_ = true;
    return w_.Write(data);
  }
  base::Error Flush() override {
    wrote_ = true;
    return w_.Flush();
  }
  int code = 200;

 private:
  ph::ResponseWriter& w_;
  bool wrote_ = false;
};

}  // namespace

ph::HandlerPtr NewRequestLogger(ph::HandlerPtr next) {
  return ph::HandlerFunc([next = std::move(next)](ph::ResponseWriter& w, const ph::Request& r) {
    log::Infof("http request: [%s]", r.path);
    // The wrapper lives on this call's stack and refers to w, so next must not keep it after
    // ServeHTTP returns.
    responseWriter rw(w);
    next->ServeHTTP(rw, r);
    log::Infof("http response [%s]: code [%d]", r.path, rw.code);
  });
}

}  // namespace qev::util::http
