// Outbound HTTP(S) requests to remote services through libcurl, for the OAuth 2.0 token
// endpoint.
//
// `ClientOptions` says how requests go out: the trusted roots for HTTPS (a CA file alone, or the
// system's store), whether the server's certificate is checked at all, and the proxy (the
// environment's settings, none, or a given one). Each request has a time limit of its own.
//
// The functions keep no state of their own and may be called from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "platform/http/response.h"

namespace qev::platform::http {

struct ClientOptions {
  // A PEM file whose certificates are the only trusted roots; empty: the system's store.
  std::string ca_file;
  // Accept any server certificate.
  bool insecure_skip_verify = false;
  // The proxy of every request: nullopt follows the environment (http_proxy, https_proxy,
  // no_proxy); an empty text means no proxy at all; otherwise a proxy URL.
  std::optional<std::string> proxy;
  // The most a request may take, connect included.
  base::Duration timeout = std::chrono::seconds(30);
};

// "application/x-www-form-urlencoded" text of the pairs, sorted by name.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values);

struct [[nodiscard]] PostResult {
  int status = 0;
  std::string content_type;
  std::string body;  // at most kMaxResponseBody bytes (client_limits.h)
  base::Error err;
};

// POSTs `body` to `url` with the given headers. A failure to get a response at all reads
// "Post \"<url>\": <reason>".
PostResult Post(const ClientOptions& options, const std::string& url, const Headers& headers,
                std::string_view body);

}  // namespace qev::platform::http
