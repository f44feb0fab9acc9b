/*
 * Checks redirects, compares origins, caps body sizes and sets the matching options on a libcurl
 * handle. SameOrigin and CheckRedirect both parse their URLs through OriginOf, which lowercases
 * scheme and host and fills in the default port before anything is compared. A URL that does not
 * parse has no origin, so SameOrigin is false for it even against itself.
 */
#include "platform/http/client_limits.h"

#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace qev::platform::http {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const std::string& url) {
  static std::once_flag once;
  // Threads that arrive together wait here until a single curl_global_init has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* u = curl_url();
  std::optional<Origin> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // The chain stops at the first failure, so some pointers may still be null when they are freed
  // below, which libcurl accepts. An https URL without a port gets 443 and so equals one that
  // spells out :443.
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = Origin{base::ToLowerASCII(scheme), base::ToLowerASCII(host), port};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string BodyExcerpt(std::string_view body) {
  body = base::TrimSpace(body);
  if (body.size() <= kMaxBodyExcerpt) return std::string(body);
  // If byte 512 is the second byte of a two-byte character, the cut moves to 511 and the whole
  // character goes. The dots come on top of the limit.
  size_t cut = kMaxBodyExcerpt;
  // Back to the start of the rune that the limit falls into.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) cut--;
  return std::string(body.substr(0, cut)) + "...";
}

bool AppendCapped(std::string& body, std::string_view data, size_t limit) {
  // Subtracting avoids an overflow of the summed sizes, and the first test keeps the subtraction
  // from wrapping. With limit 10 and 4 new bytes, a body of 6 fits and one of 7 does not.
  if (data.size() > limit || body.size() > limit - data.size()) return false;
  body.append(data);
  return true;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  std::optional<Origin> x = OriginOf(a);
  std::optional<Origin> y = OriginOf(b);
  return x && y && *x == *y;
}

base::Error CheckRedirect(const std::string& from, const std::string& to) {
  std::optional<Origin> target = OriginOf(to);
  if (!target || (target->scheme != "http" && target->scheme != "https")) {
    return base::Errorf("unsupported redirect target %q", to);
  }
  std::optional<Origin> source = OriginOf(from);
  if (source && source->scheme == "https" && target->scheme == "http") {
    return base::Errorf("%w (%s)", kErrInsecureRedirect, to);
  }
  return {};
}

bool KeptAcrossOrigins(std::string_view header_name) {
  return base::EqualFoldASCII(header_name, "Accept") ||
         base::EqualFoldASCII(header_name, "Content-Type");
}

void ApplyClientOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
}

}  // namespace qev::platform::http
