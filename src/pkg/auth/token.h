// The "token" method: the credential is the lower-case hexadecimal MD5 of the token followed by
// the message's time stamp in decimal. Immutable after construction; safe from any number of
// tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/auth.h"

namespace qev::auth {

// The verifier's refusals. The launcher watches the tunnel client's log for the first text.
inline const base::Error kErrLoginTokenMismatch =
    base::NewError("token in login doesn't match token from configuration");
inline const base::Error kErrHeartbeatTokenMismatch =
    base::NewError("token in heartbeat doesn't match token from configuration");
inline const base::Error kErrNewWorkConnTokenMismatch =
    base::NewError("token in NewWorkConn doesn't match token from configuration");

class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(std::vector<std::string> additionalScopes, std::string token)
      : additionalAuthScopes_(std::move(additionalScopes)), token_(std::move(token)) {}

  // The key for the Login's own time stamp, which the caller has set.
  base::Error SetLogin(msg::Login& login) override;
  // With their scope: the current time as time stamp, then the key.
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override;
  base::Error SetPing(msg::Ping& m) override;

  // The relay server's checks, in constant time.
  base::Error VerifyLogin(const msg::Login& login) const;
  base::Error VerifyPing(const msg::Ping& m) const;
  base::Error VerifyNewWorkConn(const msg::NewWorkConn& m) const;

 private:
  std::vector<std::string> additionalAuthScopes_;
  std::string token_;
};

std::shared_ptr<TokenAuthSetterVerifier> NewTokenAuth(std::vector<std::string> additionalScopes,
                                                      std::string token);

}  // namespace qev::auth
