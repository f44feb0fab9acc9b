/*
 * Sends one blocking HTTP POST through libcurl and builds form bodies for such requests. Each Post
 * has its own handle, header list and Sink; during the transfer libcurl hands the response to
 * OnData piece by piece, and afterwards Post turns the outcome into a PostResult. The handle keeps
 * pointers to the body, headers, sink and error buffer, so these must outlive curl_easy_perform.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "platform/http/client_limits.h"

namespace qev::platform::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  // Tells a body over the cap from other failed transfers, as libcurl reports the abort as a plain
  // write error.
  bool too_long = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (!AppendCapped(sink->body, std::string_view(data, n))) {
    sink->too_long = true;
    return 0;  // ends the transfer
  }
  return n;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15: the UTF-8 bytes C3 A9
  // become "%C3%A9".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

// Sorts by key, and the stable sort keeps values of one key in the order given: b=1, a="x y", b=2
// becomes "a=x+y&b=1&b=2".
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Every pair writes at least "=", so `out` is empty only before the first, even when a key is
    // empty.
    if (!out.empty()) out.push_back('&');
    AppendEscaped(out, k);
    out.push_back('=');
    AppendEscaped(out, v);
  }
  return out;
}

PostResult Post(const ClientOptions& options, const std::string& url, const Headers& headers,
                std::string_view body) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {0, {}, {}, base::Errorf("Post %q: cannot start a request", url)};
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    // Appending returns the head of the same list, so the pointer gives it up first; otherwise
    // reset would free the list just extended.
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  ApplyClientOptions(h);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // The body need not end in a zero and may contain some, so its length is given rather than
  // measured.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  if (options.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!options.ca_file.empty()) {
    // The file's certificates alone: no folder of further roots beside them.
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // An empty string differs from no value: it makes libcurl use no proxy, even when the
  // environment names one.
  if (options.proxy) curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());

  CURLcode rc = curl_easy_perform(h);
  PostResult out;
  // Looked at before `rc`, which is also an error in this case and would hide the real cause.
  if (sink.too_long) {
    out.err = base::Errorf("Post %q: %w", url, kErrBodyTooLong);
    return out;
  }
  if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no detail to add; the general text for the code then
    // stands in.
    out.err = base::Errorf("Post %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return out;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  out.status = static_cast<int>(status);
  // The string belongs to the handle, so it is copied before the handle is freed; it is null when
  // the response named no type.
  if (type) out.content_type = type;
  out.body = std::move(sink.body);
  return out;
}

}  // namespace qev::platform::http
