// The rules that every outbound HTTP request of the program follows, whichever client sends it
// (the launcher's requests to the hosted service, the OAuth token request, the health check's
// "http" check), kept in one place so that their caps and redirect rules cannot differ.
//
//   - An answer's body is kept up to kMaxResponseBody (1 MiB, far above any real answer of the
//     services the program talks to); a longer one ends the request with kErrBodyTooLong.
//   - A message quotes at most kMaxBodyExcerpt bytes of an error answer's body (BodyExcerpt).
//   - The body of an error answer on a stream is read for at most kErrorBodyTimeout.
//   - Only http and https are spoken. Redirects are followed by the client itself, at most
//     kMaxRedirects of them, never from https to http (CheckRedirect); a hop to another origin
//     (scheme, host and port) carries only the headers of KeptAcrossOrigins, so credentials and
//     tokens go to the request's own origin alone.
//
// Pure functions and constants, safe from any number of tasks.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace qev::platform::http {

inline constexpr size_t kMaxResponseBody = 1 << 20;
inline const base::Error kErrBodyTooLong =
    base::NewError("response body longer than 1048576 bytes");

inline constexpr size_t kMaxBodyExcerpt = 512;
inline constexpr base::Duration kErrorBodyTimeout = std::chrono::seconds(5);

inline constexpr int kMaxRedirects = 10;
inline const base::Error kErrTooManyRedirects = base::NewError("stopped after 10 redirects");
inline const base::Error kErrInsecureRedirect =
    base::NewError("refusing a redirect from https to http");

// The body trimmed of white space and cut to kMaxBodyExcerpt bytes at a rune boundary, with
// "..." after a cut.
std::string BodyExcerpt(std::string_view body);

// Appends `data` to `body` unless that makes it longer than `limit`; false then (nothing is
// appended).
bool AppendCapped(std::string& body, std::string_view data, size_t limit = kMaxResponseBody);

// Whether two absolute URLs share scheme, host and port (default ports filled in). False when
// either does not parse.
bool SameOrigin(const std::string& a, const std::string& b);

// Whether a redirect from `from` to `to` may be followed: kErrInsecureRedirect from https to
// http, an error for a target that is not an absolute http or https URL, none otherwise.
base::Error CheckRedirect(const std::string& from, const std::string& to);

// The headers a hop to another origin still carries: "Accept" and "Content-Type".
bool KeptAcrossOrigins(std::string_view header_name);

// The options of these rules on a libcurl transfer: http and https only, no signals, redirects
// not followed by libcurl (the client follows them under CheckRedirect).
void ApplyClientOptions(CURL* easy);

}  // namespace qev::platform::http
