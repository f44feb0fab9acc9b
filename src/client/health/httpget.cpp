#include "client/health/httpget.h"

#include <curl/curl.h>
#include <errno.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "base/conn.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/http/client_limits.h"

namespace qev::client::health {
namespace {

// Longest wait inside curl before the context is looked at again.
constexpr int kPollMillis = 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers come from configuration: a name or value that would break the request head is refused
// rather than sent.
base::Error CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return base::NewError("invalid header field name \"\"");
  for (unsigned char c : name) {
    if (!TokenChar(c)) return base::Errorf("invalid header field name %q", name);
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) {
      return base::Errorf("invalid header field value for %q", name);
    }
  }
  return {};
}

// The portable cause of a failed connect, so that texts read the same as those of the socket
// layer ("connection refused").
base::Error ConnectCause(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return base::kErrConnRefused;
    case EHOSTUNREACH:
      return base::kErrNoRoute;
    case ENETUNREACH:
      return base::kErrNetUnreachable;
    default:
      return {};
  }
}

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
using Multi = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;
using List = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// Runs the transfer until it ends or ctx does; CURLE_ABORTED_BY_CALLBACK stands for the latter.
CURLcode Perform(const base::Context& ctx, CURL* h) {
  Multi multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* m = curl_multi_info_read(multi.get(), &left);
      result = (m && m->msg == CURLMSG_DONE) ? m->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (ctx.Err()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

}  // namespace

GetResult HTTPGet(const base::Context& ctx, const std::string& url, const HeaderList& header) {
  if (url.empty()) return {0, base::NewError("Get \"\": unsupported protocol scheme \"\"")};
  List list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : header) {
    if (base::Error err = CheckHeader(name, value))
      return {0, base::Errorf("Get %q: %w", url, err)};
    if (base::EqualFoldASCII(name, "Host") && value.empty()) continue;  // the URL's host stays
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  GlobalInit();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return {0, base::Errorf("Get %q: cannot start a request", url)};
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  platform::http::ApplyClientOptions(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The checked service is local: never through a proxy named by the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = Perform(ctx, h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    base::Error cause = ctx.Err() ? ctx.Err() : base::kErrOperationCanceled;
    return {0, base::Errorf("Get %q: %w", url, cause)};
  }
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (base::Error cause = rc == CURLE_COULDNT_CONNECT ? ConnectCause(os_errno) : base::Error()) {
      return {0, base::Errorf("Get %q: connect: %w", url, cause)};
    }
    return {0, base::Errorf("Get %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {static_cast<int>(status), {}};
}

}  // namespace qev::client::health
