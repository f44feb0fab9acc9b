/*
 * Obtains access tokens and writes them into the key field of outgoing messages. For client
 * credentials, a setter asks `oidcTokenSource`, which goes through the reusing source to the one
 * that sends requests, or directly to a requesting source once the first token has shown no
 * expiry. The value-source provider resolves its source instead. Both end in `SetKey`, so a
 * failure leaves an empty key beside the returned error. Configuration faults found while building
 * the client are reported before a provider exists.
 */
#include "pkg/auth/oidc.h"
#include "base/mutex.h"

#include "base/file.h"
#include "base/format.h"
#include "base/url/url.h"
#include "pkg/config/v1/validation/validation.h"
#include "platform/tls/tls.h"

namespace qev::auth {

namespace http = platform::http;

http::TokenResult nonCachingTokenSource::Token() {
  // Works on a local copy, which the request may change. It is stored back only after success, so
  // a failed attempt cannot settle the style for later requests.
  http::AuthStyle style = ctx_.style->load();
  http::TokenResult r = http::RequestToken(ctx_.client, cfg_, &style);
  if (!r.err) ctx_.style->store(style);
  return r;
}

http::TokenResult ReuseTokenSource::Token() {
  // Held across the request too: callers arriving meanwhile wait and then find the new token
  // instead of each fetching one.
  base::MutexLock lock(mu_);
  if (token_) {
    bool lasting = base::IsZero(token_->expiry);
    if (lasting || clock_.Now() + kExpiryMargin < token_->expiry) return {*token_, {}};
  }
  http::TokenResult r = source_->Token();
  // On failure the old token stays stored, but the caller gets the error. The next call finds it
  // still inside the margin and asks again.
  if (!r.err) token_ = r.token;
  return r;
}

// Runs in two phases: until a first request succeeds, callers take turns under the lock;
// afterwards the chosen source is used without it.
http::TokenResult oidcTokenSource::Token() {
  base::MutexLock lock(mu_);
  if (initialized_) {
    // `source_` no longer changes once `initialized_` is set, so a copied pointer is enough.
    // Unlocking first lets requests of a non-caching source run side by side.
    TokenSourcePtr source = source_;
    lock.Unlock();
    return source->Token();
  }
  http::TokenResult r = source_->Token();
  // Returns with `initialized_` still false, so the choice of source is left to the next call.
  if (r.err) return r;
  if (base::IsZero(r.token.expiry)) {
    // A caching source would keep a token without expiry for ever.
    source_ = std::make_shared<nonCachingTokenSource>(fallbackCfg_, fallbackCtx_);
  }
  initialized_ = true;
  return r;
}

namespace {

// Sets `*key` to the access token of `gen`, or empties it and returns the failure.
template <class Gen>
base::Error SetKey(std::string* key, Gen&& gen) {
  auto [token, err] = gen();
  *key = err ? std::string() : token;
  return err;
}

}  // namespace

std::pair<std::string, base::Error> OidcAuthProvider::generateAccessToken() {
  http::TokenResult r = tokenSource_->Token();
  if (r.err) return {{}, base::Errorf("couldn't generate OIDC token for login: %v", r.err)};
  return {r.token.access_token, {}};
}

base::Error OidcAuthProvider::SetLogin(msg::Login& login) {
  // A login always needs a credential, so no scope is consulted, unlike for pings and work
  // connections.
  return SetKey(&login.PrivilegeKey, [this] { return generateAccessToken(); });
}

base::Error OidcAuthProvider::SetPing(msg::Ping& m) {
  // Out of scope, the message is left exactly as it came, and no token is requested.
  if (!HasScope(additionalAuthScopes_, kScopeHeartBeats)) return {};
  return SetKey(&m.PrivilegeKey, [this] { return generateAccessToken(); });
}

base::Error OidcAuthProvider::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!HasScope(additionalAuthScopes_, kScopeNewWorkConns)) return {};
  return SetKey(&m.PrivilegeKey, [this] { return generateAccessToken(); });
}

std::pair<std::string, base::Error> OidcTokenSourceAuthProvider::generateAccessToken() {
  // Resolved on every call, so a token replaced in the source is picked up by the next message.
  auto [token, err] = valueSource_.Resolve(base::Background());
  if (err) return {{}, base::Errorf("couldn't acquire OIDC token for login: %v", err)};
  return {token, {}};
}

base::Error OidcTokenSourceAuthProvider::SetLogin(msg::Login& login) {
  return SetKey(&login.PrivilegeKey, [this] { return generateAccessToken(); });
}

base::Error OidcTokenSourceAuthProvider::SetPing(msg::Ping& m) {
  if (!HasScope(additionalAuthScopes_, kScopeHeartBeats)) return {};
  return SetKey(&m.PrivilegeKey, [this] { return generateAccessToken(); });
}

base::Error OidcTokenSourceAuthProvider::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!HasScope(additionalAuthScopes_, kScopeNewWorkConns)) return {};
  return SetKey(&m.PrivilegeKey, [this] { return generateAccessToken(); });
}

HTTPClientResult createOIDCHTTPClient(const std::string& trustedCaFile, bool insecureSkipVerify,
                                      const std::string& proxyURL) {
  http::ClientOptions client;
  // Skipping verification takes precedence: a CA file given as well is ignored, even if it does
  // not exist.
  if (insecureSkipVerify) {
    client.insecure_skip_verify = true;
  } else if (!trustedCaFile.empty()) {
    // Read and checked here, so that a bad file fails when the client is built.
    base::ReadFileResult file = base::ReadFile(trustedCaFile);
    if (file.err) {
      return {
          {},
          base::Errorf("failed to read OIDC CA certificate file %q: %w", trustedCaFile, file.err)};
    }
    // The pool serves only to count usable certificates; the client is given the path, not the
    // pool.
    platform::tls::CertPool pool;
    if (pool.AppendCertsFromPEM(file.data) == 0) {
      return {{}, base::Errorf("failed to parse OIDC CA certificate from file %q", trustedCaFile)};
    }
    client.ca_file = trustedCaFile;
  }
  if (!proxyURL.empty()) {
    base::url::ParseResult u = base::url::Parse(proxyURL);
    if (u.err) return {{}, base::Errorf("failed to parse OIDC proxy URL %q: %w", proxyURL, u.err)};
    client.proxy = proxyURL;
  } else {
    // Set to an empty string rather than left unset, which would let the environment's proxy
    // apply.
    client.proxy = "";
  }
  return {client, {}};
}

OidcAuthProviderResult NewOidcAuthSetter(std::vector<std::string> additionalScopes,
                                         const config::v1::AuthOIDCClientConfig& oidc) {
  if (base::Error err = config::v1::validation::ValidateOIDCClientCredentialsConfig(oidc)) {
    return {nullptr, err};
  }
  http::ClientCredentials cfg;
  cfg.client_id = oidc.ClientID;
  cfg.client_secret = oidc.ClientSecret;
  cfg.token_url = oidc.TokenEndpointURL;
  // Always one entry, even for an empty scope, so the request still carries a scope parameter.
  cfg.scopes = {oidc.Scope};
  for (const auto& [k, v] : oidc.AdditionalEndpointParams) {
    // A configured Audience replaces an "audience" among the extra parameters, so it is not sent
    // twice. With Audience empty, the extra one goes through.
    if (k == "audience" && !oidc.Audience.empty()) continue;
    cfg.endpoint_params.emplace_back(k, v);
  }
  if (!oidc.Audience.empty()) cfg.endpoint_params.emplace_back("audience", oidc.Audience);

  http::ClientOptions client;  // the default: the environment's proxy, the system's roots
  // Any one of the three settings switches to a client of its own, which also stops following the
  // environment's proxy.
  if (!oidc.TrustedCaFile.empty() || oidc.InsecureSkipVerify || !oidc.ProxyURL.empty()) {
    HTTPClientResult c =
        createOIDCHTTPClient(oidc.TrustedCaFile, oidc.InsecureSkipVerify, oidc.ProxyURL);
    if (c.err) return {nullptr, base::Errorf("failed to create OIDC HTTP client: %w", c.err)};
    client = c.client;
  }
  TokenRequestContext ctx{client};
  // `cfg` and `ctx` are passed again below as the fallback, so both sources send the same request
  // and share one authentication style.
  auto requests = std::make_shared<nonCachingTokenSource>(cfg, ctx);
  auto source =
      std::make_shared<oidcTokenSource>(std::make_shared<ReuseTokenSource>(requests), cfg, ctx);
  return {std::make_shared<OidcAuthProvider>(std::move(additionalScopes), source), {}};
}

std::shared_ptr<OidcTokenSourceAuthProvider> NewOidcTokenSourceAuthSetter(
    std::vector<std::string> additionalScopes, config::v1::ValueSource valueSource) {
  return std::make_shared<OidcTokenSourceAuthProvider>(std::move(additionalScopes),
                                                       std::move(valueSource));
}

}  // namespace qev::auth
