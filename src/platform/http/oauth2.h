// The OAuth 2.0 client-credentials grant (RFC 6749 section 4.4): one token request to a token
// endpoint over the HTTP client of client.h.
//
// The client authenticates with its id and secret in an HTTP Basic header first; an endpoint
// that refuses that gets them as form parameters instead, and the style that worked is kept in
// the caller's `AuthStyle` for later requests. The answer may be JSON or a form-encoded text.
//
// `RequestToken` keeps no state besides the given style; callers that share a style across
// threads guard it themselves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/http/client.h"

namespace qev::platform::http {

struct Token {
  std::string access_token;
  std::string token_type;
  // When the token stops being valid; Time{} when the endpoint said nothing.
  base::Time expiry;
};

struct [[nodiscard]] TokenResult {
  Token token;
  base::Error err;
};

struct ClientCredentials {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  // Sent as one "scope" parameter, the entries separated by blanks, whenever the list has an
  // entry (even an empty one).
  std::vector<std::string> scopes;
  // Further form parameters; they may replace "grant_type" but no other parameter.
  std::vector<std::pair<std::string, std::string>> endpoint_params;
};

enum class AuthStyle { kAutoDetect, kInHeader, kInParams };

TokenResult RequestToken(const ClientOptions& options, const ClientCredentials& creds,
                         AuthStyle* style);

}  // namespace qev::platform::http
