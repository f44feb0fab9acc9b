#include "internal/launcher/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/addr.h"
#include "base/conn.h"
#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/http/client_limits.h"

namespace qev::launcher {
namespace {

namespace phttp = platform::http;

constexpr int kPollMillis = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether the request's host is this machine, which is reached without any proxy.
bool IsLoopbackTarget(const std::string& url) {
  CURLU* u = curl_url();
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h = base::ToLowerASCII(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::optional<base::IP> ip = base::ParseIP(h);
    loopback = h == "localhost" || h.ends_with(".localhost") || (ip && ip->IsLoopback());
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Milliseconds from now to `t`, at least 1 (0 stands for "no limit" in libcurl).
long MillisUntil(base::Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - base::Now()).count();
  return static_cast<long>(std::max<int64_t>(1, ms));
}

}  // namespace

// One request on a multi handle of its own, driven by the task that reads it.
class HTTPTransfer {
 public:
  // One hop of a request: `deadline` bounds it whole when set; `body_limit` caps the body kept
  // (0: none, for streams, whose reader takes the bytes as they come).
  HTTPTransfer(const HTTPRequest& request, const base::Context& ctx,
               std::optional<base::Time> deadline, size_t body_limit)
      : method_(request.method), url_(request.url), ctx_(ctx), body_limit_(body_limit) {
    GlobalInit();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    error_buf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    phttp::ApplyClientOptions(easy_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buf_);
    if (IsLoopbackTarget(request.url)) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    if (deadline) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, MillisUntil(*deadline));
    if (request.body) {
      body_ = *request.body;
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
    if (request.method != "GET" && request.method != "POST") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "POST" && !request.body) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
    }
    for (const auto& [name, value] : request.headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip for the small bodies sent here.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HTTPTransfer::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HTTPTransfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi_, easy_);
    if (!(ctx.Done() == base::DoneSignal::Never())) {
      // Without a task for it (none could start), the transfer sees its context end at the
      // next poll instead of at once.
      watcher_ = base::TryGo(
                     [multi = multi_, done = ctx.Done(), finished = finished_] {
                       if (base::Select(base::DoneCase(done), base::DoneCase(finished)) == 0) {
                         curl_multi_wakeup(multi);
                       }
                     },
                     base::TaskOptions{.small = true, .purpose = "request watcher"})
                     .task;
    }
  }

  ~HTTPTransfer() {
    finished_.Close();
    if (watcher_.Joinable()) watcher_.Join();
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  HTTPTransfer(const HTTPTransfer&) = delete;
  HTTPTransfer& operator=(const HTTPTransfer&) = delete;

  // Drives the transfer until the final response's headers are in (or it ended).
  base::Error AwaitHeaders() {
    while (!headers_done_ && !done_) {
      if (base::Error err = Step([this] { return headers_done_; })) return err;
    }
    return Failure();
  }

  // Drives the transfer to its end, keeping the whole body.
  base::Error AwaitEnd() {
    while (!done_) {
      if (base::Error err = Step([] { return false; })) return err;
    }
    return Failure();
  }

  base::IoResult Read(std::span<uint8_t> buf) {
    while (pending_.size() == read_at_ && !done_) {
      if (base::Error err = Step([this] { return pending_.size() > read_at_; })) return {0, err};
      if (read_deadline_ && base::Now() >= *read_deadline_ && pending_.size() == read_at_) {
        return {0, base::NewTimeoutError(
                       base::Sprintf("%s %s: reading the body timed out", method_, url_))};
      }
    }
    if (pending_.size() > read_at_) {
      size_t n = std::min(buf.size(), pending_.size() - read_at_);
      std::memcpy(buf.data(), pending_.data() + read_at_, n);
      read_at_ += n;
      if (read_at_ == pending_.size()) {
        pending_.clear();
        read_at_ = 0;
      }
      return {n, base::Error()};
    }
    base::Error err = Failure();
    return {0, err ? err : base::kEOF};
  }

  int status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  // Where a redirect answer points (absolute), or empty.
  std::string RedirectTarget() const {
    char* target = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
    return target ? target : "";
  }

  void SetReadDeadline(std::optional<base::Time> t) { read_deadline_ = t; }

  std::string TakeBody() {
    std::string out = pending_.substr(read_at_);
    pending_.clear();
    read_at_ = 0;
    return out;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HTTPTransfer*>(self);
    t->headers_done_ = true;
    std::string_view bytes(data, size * count);
    if (t->body_limit_ == 0) {
      t->pending_.append(bytes);
    } else if (!phttp::AppendCapped(t->pending_, bytes, t->body_limit_)) {
      t->too_long_ = true;
      return 0;  // ends the transfer
    }
    return size * count;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HTTPTransfer*>(self);
    std::string_view line(data, size * count);
    // The end of one response's headers: the final one unless it is an interim (1xx) answer.
    if (base::TrimSpace(line).empty() && t->status() >= 200) t->headers_done_ = true;
    return size * count;
  }

  // One round of the transfer: do what can be done; unless that ended it or gave the caller
  // what it waits for, wait for the socket, a time-out of the transfer or the end of the
  // context.
  template <class Satisfied>
  base::Error Step(Satisfied satisfied) {
    if (base::Error err = ctx_.Err()) return base::Errorf("%s %s: %w", method_, url_, err);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (!done_ && !satisfied()) {
      int wait = kPollMillis;
      if (read_deadline_)
        wait = static_cast<int>(std::min<long>(wait, MillisUntil(*read_deadline_)));
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    return {};
  }

  // The transfer's failure, once it has ended; none while it runs or after a clean end.
  base::Error Failure() const {
    if (too_long_) return base::Errorf("%s %s: %w", method_, url_, phttp::kErrBodyTooLong);
    if (!done_ || result_ == CURLE_OK) return {};
    std::string detail = error_buf_[0] != '\0' ? error_buf_ : curl_easy_strerror(result_);
    std::string text = base::Sprintf("%s %s: %s", method_, url_, LowerFirst(detail));
    if (result_ == CURLE_OPERATION_TIMEDOUT) return base::NewTimeoutError(text);
    return base::NewError(text);
  }

  const std::string method_;
  const std::string url_;
  const base::Context ctx_;
  const size_t body_limit_;
  std::optional<base::Time> read_deadline_;
  bool too_long_ = false;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;  // the request body; curl reads it in place
  char error_buf_[CURL_ERROR_SIZE];
  std::string pending_;  // received body bytes not yet read
  size_t read_at_ = 0;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  base::DoneSignal finished_;
  base::Task watcher_;
};

// Whether the address parses as an absolute URL.
static base::Error CheckURL(const std::string& url) {
  GlobalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Errorf("parse %q: %w", url, kErrInvalidRequest);
  return {};
}

namespace {

// The request of the hop after a redirect answer `status` to `to`: the method and body as a
// browser would change them, and only the headers that may cross to another origin.
HTTPRequest NextHop(const HTTPRequest& original, const HTTPRequest& hop, int status,
                    const std::string& to) {
  HTTPRequest next = hop;
  next.url = to;
  bool to_get = status == 303 ? hop.method != "HEAD"
                              : (status == 301 || status == 302) && hop.method == "POST";
  if (to_get) {
    next.method = "GET";
    next.body.reset();
  }
  bool own_origin = phttp::SameOrigin(original.url, to);
  next.headers.clear();
  for (const auto& header : original.headers) {
    if (to_get && base::EqualFoldASCII(header.first, "Content-Type")) continue;
    if (own_origin || phttp::KeptAcrossOrigins(header.first)) next.headers.push_back(header);
  }
  return next;
}

struct [[nodiscard]] HopsResult {
  std::unique_ptr<HTTPTransfer> transfer;  // the final answer's, headers in
  base::Error err;
};

// Sends the request and follows its redirects under the rules of client_limits.h.
HopsResult Follow(const HTTPRequest& request, const base::Context& ctx, size_t body_limit) {
  std::optional<base::Time> deadline;
  if (request.timeout > base::Duration::zero()) deadline = base::Now() + request.timeout;
  HTTPRequest hop = request;
  for (int redirects = 0;; redirects++) {
    auto transfer = std::make_unique<HTTPTransfer>(hop, ctx, deadline, body_limit);
    if (base::Error err = transfer->AwaitHeaders()) return {nullptr, err};
    std::string to = transfer->RedirectTarget();
    if (!IsRedirect(transfer->status()) || to.empty()) return {std::move(transfer), {}};
    if (redirects == phttp::kMaxRedirects) {
      return {nullptr,
              base::Errorf("%s %s: %w", request.method, request.url, phttp::kErrTooManyRedirects)};
    }
    if (base::Error err = phttp::CheckRedirect(hop.url, to)) {
      return {nullptr, base::Errorf("%s %s: %w", request.method, request.url, err)};
    }
    hop = NextHop(request, hop, transfer->status(), to);
  }
}

}  // namespace

HTTPResponse DoHTTP(const HTTPRequest& request, const base::Context& ctx) {
  HTTPResponse out;
  if (base::Error err = CheckURL(request.url)) {
    out.err = err;
    return out;
  }
  HopsResult r = Follow(request, ctx, phttp::kMaxResponseBody);
  if (r.err) {
    out.err = r.err;
    return out;
  }
  if (base::Error err = r.transfer->AwaitEnd()) {
    out.err = err;
    return out;
  }
  out.status = r.transfer->status();
  out.body = r.transfer->TakeBody();
  return out;
}

HTTPStream::HTTPStream(std::unique_ptr<HTTPTransfer> transfer) : transfer_(std::move(transfer)) {}
HTTPStream::~HTTPStream() = default;

int HTTPStream::status() const {
  return transfer_->status();
}

base::IoResult HTTPStream::Read(std::span<uint8_t> buf) {
  return transfer_->Read(buf);
}

void HTTPStream::SetReadDeadline(std::optional<base::Time> t) {
  transfer_->SetReadDeadline(t);
}

HTTPStreamResult OpenHTTPStream(const HTTPRequest& request, const base::Context& ctx) {
  if (base::Error err = CheckURL(request.url)) return {nullptr, err};
  HopsResult r = Follow(request, ctx, 0);
  if (r.err) return {nullptr, r.err};
  return {std::make_unique<HTTPStream>(std::move(r.transfer)), base::Error()};
}

std::string ReadErrorBody(HTTPStream& stream) {
  stream.SetReadDeadline(base::Now() + phttp::kErrorBodyTimeout);
  std::string out;
  uint8_t buf[4096];
  while (out.size() < kErrorBodyRead) {
    base::IoResult r = stream.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), std::min(r.n, kErrorBodyRead - out.size()));
    if (r.err) break;
  }
  stream.SetReadDeadline(std::nullopt);
  return out;
}

}  // namespace qev::launcher
