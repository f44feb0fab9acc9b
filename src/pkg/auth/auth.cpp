/*
 * Chooses the credential setter for the configured method and pairs it with the key.
 * BuildClientAuth resolves a token source first, because NewAuthSetter reads only the plain token.
 * A failure in either step returns a null pointer with the error.
 */
#include "pkg/auth/auth.h"

#include "base/format.h"
#include "pkg/auth/oidc.h"
#include "pkg/auth/token.h"

namespace qev::auth {

SetterResult NewAuthSetter(const config::v1::AuthClientConfig& cfg) {
  if (cfg.Method == "token") return {NewTokenAuth(cfg.AdditionalScopes, cfg.Token), {}};
  if (cfg.Method == "oidc") {
    // A configured source takes precedence over the other OIDC settings.
    if (cfg.OIDC.TokenSource) {
      return {NewOidcTokenSourceAuthSetter(cfg.AdditionalScopes, *cfg.OIDC.TokenSource), {}};
    }
    OidcAuthProviderResult r = NewOidcAuthSetter(cfg.AdditionalScopes, cfg.OIDC);
    return {r.provider, r.err};
  }
  return {nullptr, base::Errorf("unsupported auth method: %s", cfg.Method)};
}

ClientAuthResult BuildClientAuth(const config::v1::AuthClientConfig* cfg) {
  if (!cfg) return {nullptr, base::NewError("auth config is nil")};
  config::v1::AuthClientConfig copy = *cfg;
  if (copy.Method == "token" && copy.TokenSource) {
    auto [token, err] = copy.TokenSource->Resolve(base::Background());
    if (err) return {nullptr, base::Errorf("failed to resolve auth.tokenSource: %w", err)};
    copy.Token = token;
  }
  SetterResult s = NewAuthSetter(copy);
  if (s.err) return {nullptr, s.err};
  // The setter and the key get the same token, resolved once.
  return {std::make_shared<ClientAuth>(s.setter, copy.Token), {}};
}

}  // namespace qev::auth
