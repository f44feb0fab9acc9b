// The "oidc" method: an OAuth 2.0 access token as the credential, obtained with the
// client-credentials grant (`OidcAuthProvider`) or read from a value source on every use
// (`OidcTokenSourceAuthProvider`). No time stamp is written.
//
// Token sources: `oidcTokenSource` makes its first request under its lock and then keeps the
// source it chose: a caching source (the token is reused until shortly before it expires), or,
// when the first token came without an expiry, a source that requests a new token for every
// use. Every source here is safe from any number of tasks at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "pkg/auth/auth.h"
#include "pkg/config/v1/value_source.h"
#include "platform/http/oauth2.h"

namespace qev::auth {

// What token requests go out with: the HTTP client, and how the client authenticates, which
// the first answer of the endpoint settles for every request made with this context.
struct TokenRequestContext {
  platform::http::ClientOptions client;
  std::shared_ptr<std::atomic<platform::http::AuthStyle>> style =
      std::make_shared<std::atomic<platform::http::AuthStyle>>(
          platform::http::AuthStyle::kAutoDetect);
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual platform::http::TokenResult Token() = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// A new token request for every call, over the given HTTP client.
class nonCachingTokenSource final : public TokenSource {
 public:
  nonCachingTokenSource(platform::http::ClientCredentials cfg, TokenRequestContext ctx)
      : cfg_(std::move(cfg)), ctx_(std::move(ctx)) {}
  platform::http::TokenResult Token() override;

 private:
  const platform::http::ClientCredentials cfg_;
  const TokenRequestContext ctx_;
};

// Reuses the last token until `kExpiryMargin` before its expiry, then asks `source` again;
// a token without an expiry is reused for ever.
class ReuseTokenSource final : public TokenSource {
 public:
  static constexpr base::Duration kExpiryMargin = std::chrono::seconds(10);
  explicit ReuseTokenSource(TokenSourcePtr source, base::Clock* clock = nullptr)
      : source_(std::move(source)), clock_(base::ClockOrReal(clock)) {}
  platform::http::TokenResult Token() override;

 private:
  const TokenSourcePtr source_;
  base::Clock& clock_;
  base::Mutex mu_;
  std::optional<platform::http::Token> token_ GUARDED_BY(mu_);
};

class oidcTokenSource final : public TokenSource {
 public:
  oidcTokenSource(TokenSourcePtr source, platform::http::ClientCredentials fallbackCfg,
                  TokenRequestContext fallbackCtx)
      : source_(std::move(source)),
        fallbackCfg_(std::move(fallbackCfg)),
        fallbackCtx_(std::move(fallbackCtx)) {}
  platform::http::TokenResult Token() override;

 private:
  base::Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  TokenSourcePtr source_ GUARDED_BY(mu_);
  const platform::http::ClientCredentials fallbackCfg_;
  const TokenRequestContext fallbackCtx_;
};

class OidcAuthProvider final : public Setter {
 public:
  OidcAuthProvider(std::vector<std::string> additionalScopes, TokenSourcePtr tokenSource)
      : additionalAuthScopes_(std::move(additionalScopes)), tokenSource_(std::move(tokenSource)) {}
  base::Error SetLogin(msg::Login& login) override;
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override;
  base::Error SetPing(msg::Ping& m) override;
  std::pair<std::string, base::Error> generateAccessToken();

 private:
  std::vector<std::string> additionalAuthScopes_;
  TokenSourcePtr tokenSource_;
};

class OidcTokenSourceAuthProvider final : public Setter {
 public:
  OidcTokenSourceAuthProvider(std::vector<std::string> additionalScopes,
                              config::v1::ValueSource valueSource)
      : additionalAuthScopes_(std::move(additionalScopes)), valueSource_(std::move(valueSource)) {}
  base::Error SetLogin(msg::Login& login) override;
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override;
  base::Error SetPing(msg::Ping& m) override;
  std::pair<std::string, base::Error> generateAccessToken();

 private:
  std::vector<std::string> additionalAuthScopes_;
  config::v1::ValueSource valueSource_;
};

struct [[nodiscard]] OidcAuthProviderResult {
  std::shared_ptr<OidcAuthProvider> provider;
  base::Error err;
};

// Validates the client-credentials settings and builds the provider and its token source.
OidcAuthProviderResult NewOidcAuthSetter(std::vector<std::string> additionalScopes,
                                         const config::v1::AuthOIDCClientConfig& oidc);

std::shared_ptr<OidcTokenSourceAuthProvider> NewOidcTokenSourceAuthSetter(
    std::vector<std::string> additionalScopes, config::v1::ValueSource valueSource);

struct [[nodiscard]] HTTPClientResult {
  platform::http::ClientOptions client;
  base::Error err;
};

// The HTTP client of token requests that need their own: with `insecureSkipVerify` the
// endpoint's certificate is not checked (and the CA file not read), otherwise with a CA file
// its certificates are the only trusted roots; a proxy URL sends every request through that
// proxy, and none means no proxy at all (the environment's settings do not apply).
HTTPClientResult createOIDCHTTPClient(const std::string& trustedCaFile, bool insecureSkipVerify,
                                      const std::string& proxyURL);

}  // namespace qev::auth
