// A middleware that keeps requests of web pages of other sites away from the admin routes and
// the metrics server's figures and profiles.
//
// A browser sends a page's requests to any address the page names, with the user's stored Basic
// credentials, so a local admin API is reachable from every web site the user visits. Refused
// with 403 and the JSON error body {"Code":403,"Msg":...}:
//   - a request whose "Sec-Fetch-Site" is "cross-site" or "same-site" (a page of another origin
//     on the same site, which may carry no Origin on a plain GET);
//   - a request whose "Origin" is not the server's own origin (scheme, host and port of the
//     request itself), "null" included;
//   - on a loopback listener, a request whose Host is neither a loopback address nor "localhost"
//     (a name of another site that resolves to 127.0.0.1: DNS rebinding).
// Requests from programs (no Origin, no Sec-Fetch-Site) pass. Safe from any number of requests.
#pragma once

#include <string>

#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace qev::util::http {

platform::http::Middleware NewCrossOriginGuard(bool loopbackListener);

// Answers `code` with the JSON error body {"Code":code,"Msg":msg} and a line feed.
void WriteJSONError(platform::http::ResponseWriter& w, int code, const std::string& msg);

}  // namespace qev::util::http
