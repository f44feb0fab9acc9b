/*
 * Decides whether a request may reach the next handler by comparing what the browser says about
 * its origin with the request's own scheme and host. For each request the handler made by
 * `NewCrossOriginGuard` asks `refusal` for a reason; an empty one lets the request through, any
 * other goes out as a 403 by `WriteJSONError` and the next handler is not called.
 */
#include "pkg/util/http/guard.h"

#include "base/addr.h"
#include "base/bytes.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "pkg/util/http/api.h"
#include "pkg/util/http/host.h"
#include "pkg/util/http/server.h"

namespace qev::util::http {

namespace ph = platform::http;

namespace {

// "host:port" in lower case, with the scheme's default port when none is given; empty when
// `hostport` does not split.
std::string withPort(std::string_view hostport, std::string_view scheme) {
  std::string lower = base::ToLowerASCII(hostport);
  base::HostPort hp = base::SplitHostPort(lower);
  if (hp.err) {
    std::string host;
    // The brackets come off before joining, so that "[::1]" under https and "[::1]:443" end up as
    // the same text.
    if (lower.size() > 2 && lower.starts_with('[') && lower.ends_with(']')) {
      host = lower.substr(1, lower.size() - 2);
    } else if (!lower.empty() && lower.find_first_of(":[]") == std::string::npos) {
      host = lower;
    } else {
      return {};
    }
    return base::JoinHostPort(host, scheme == "https" ? "443" : "80");
  }
  return base::JoinHostPort(hp.host, hp.port);
}

// Why the request is refused; empty when it may pass.
std::string refusal(const ph::Request& r, bool loopbackListener) {
  std::string fetchSite = ph::GetHeader(r.header, "Sec-Fetch-Site");
  if (base::EqualFoldASCII(fetchSite, "cross-site") ||
      base::EqualFoldASCII(fetchSite, "same-site")) {
    return "cross-site request refused";
  }
  std::string scheme = r.tls ? "https" : "http";
  if (ph::HasHeader(r.header, "Origin")) {
    std::string origin = ph::GetHeader(r.header, "Origin");
    std::string prefix = scheme + "://";
    std::string own = withPort(r.host, scheme);
    if (!base::EqualFoldASCII(origin.substr(0, std::min(origin.size(), prefix.size())), prefix) ||
        own.empty() || withPort(std::string_view(origin).substr(prefix.size()), scheme) != own) {
      return "cross-origin request refused";
    }
  }
  // The origin test cannot catch a rebound name, since Origin and Host then both say
  // "evil.example:7400" and match. Hence the host itself must be a loopback one here.
  if (loopbackListener && !r.host.empty()) {
    auto [host, err] = CanonicalHost(r.host);
    if (err || !IsLoopbackHost(host)) return "host is not allowed on a loopback address";
  }
  return {};
}

}  // namespace

void WriteJSONError(ph::ResponseWriter& w, int code, const std::string& msg) {
  GeneralResponse body{code, msg};
  std::string json;
  (void)base::json::Marshal(body, &json);  // cannot fail for this record
  json += '\n';
  ph::SetHeader(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(base::AsBytes(json));  // the client may be gone
}

ph::Middleware NewCrossOriginGuard(bool loopbackListener) {
  return [loopbackListener](ph::HandlerPtr next) {
    return ph::HandlerFunc([loopbackListener, next](ph::ResponseWriter& w, const ph::Request& r) {
      std::string why = refusal(r, loopbackListener);
      if (!why.empty()) {
        WriteJSONError(w, 403, why);
        return;
      }
      next->ServeHTTP(w, r);
    });
  };
}

}  // namespace qev::util::http
