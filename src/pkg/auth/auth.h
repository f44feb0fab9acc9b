// Client authentication to the relay server: `BuildClientAuth` turns the `auth` settings into a
// `ClientAuth`, whose setter writes the credential into the outgoing Login, Ping and
// NewWorkConn messages, and whose key (the token's bytes) keys the stream protection.
//
// Two methods: "token", a shared secret sent as a keyed digest with a time stamp, and "oidc",
// an OAuth 2.0 access token from the client-credentials grant or from a configured value
// source. Login is always authenticated; Ping and NewWorkConn only with the scopes
// "HeartBeats" and "NewWorkConns" (exact, case-sensitive). The relay server's check of token
// credentials is here too (`TokenAuthSetterVerifier::Verify*`); the client never runs it.
//
// A `ClientAuth` lives as long as the service that built it and is shared by its sessions:
// every setter may be called from several tasks at once. A setter error stops only the
// message at hand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/config/v1/common.h"
#include "pkg/msg/msg.h"

namespace qev::auth {

class Setter {
 public:
  virtual ~Setter() = default;
  virtual base::Error SetLogin(msg::Login& login) = 0;
  virtual base::Error SetNewWorkConn(msg::NewWorkConn& m) = 0;
  virtual base::Error SetPing(msg::Ping& m) = 0;
};
using SetterPtr = std::shared_ptr<Setter>;

struct [[nodiscard]] SetterResult {
  SetterPtr setter;
  base::Error err;
};

class ClientAuth final : public Setter {
 public:
  ClientAuth(SetterPtr setter, std::string key)
      : setter_(std::move(setter)), key_(std::move(key)) {}
  base::Error SetLogin(msg::Login& login) override { return setter_->SetLogin(login); }
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override { return setter_->SetNewWorkConn(m); }
  base::Error SetPing(msg::Ping& m) override { return setter_->SetPing(m); }
  // The bytes of the token (empty without one).
  const std::string& EncryptionKey() const { return key_; }
  const SetterPtr& setter() const { return setter_; }

 private:
  SetterPtr setter_;
  std::string key_;
};

struct [[nodiscard]] ClientAuthResult {
  std::shared_ptr<ClientAuth> auth;
  base::Error err;
};

// From a copy of `cfg`: with method "token" and a token source, the source's value replaces
// the token. The caller's record is not changed.
ClientAuthResult BuildClientAuth(const config::v1::AuthClientConfig* cfg);

// The setter of `cfg.Method` ("token", "oidc"); any other method fails with
// "unsupported auth method: <method>".
SetterResult NewAuthSetter(const config::v1::AuthClientConfig& cfg);

// Whether `scopes` holds `scope` exactly.
bool HasScope(const std::vector<std::string>& scopes, std::string_view scope);

inline constexpr std::string_view kScopeHeartBeats = "HeartBeats";
inline constexpr std::string_view kScopeNewWorkConns = "NewWorkConns";

}  // namespace qev::auth
