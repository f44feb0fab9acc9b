/*
 * Implements the shared-token method: both sides hash the token with the message's time stamp, and
 * the verifier compares its own result with the key received. Logins are always covered; pings and
 * work connections only when their scope is configured. Setter and verifier therefore need the
 * same token and matching scopes. Nothing changes after construction.
 */
#include "pkg/auth/token.h"

#include <chrono>

#include "base/time.h"
#include "pkg/util/util/util.h"

namespace qev::auth {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
}

bool Matches(const std::string& token, int64_t timestamp, const std::string& key) {
  // Recomputes the key and compares in constant time, so the duration does not tell how much of a
  // wrong key matched.
  return util::ConstantTimeEqString(util::GetAuthKey(token, timestamp), key);
}

}  // namespace

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  for (const std::string& s : scopes) {
    // Exact comparison, so "heartbeats" does not enable "HeartBeats".
    if (s == scope) return true;
  }
  return false;
}

base::Error TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  // The caller must have set the time stamp already, since it goes into the key and is not written
  // here.
  login.PrivilegeKey = util::GetAuthKey(token_, login.Timestamp);
  return {};
}

base::Error TokenAuthSetterVerifier::SetPing(msg::Ping& m) {
  if (!HasScope(additionalAuthScopes_, kScopeHeartBeats)) return {};
  // Stamped before hashing: the verifier recomputes the key from this field.
  m.Timestamp = NowSeconds();
  m.PrivilegeKey = util::GetAuthKey(token_, m.Timestamp);
  return {};
}

base::Error TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!HasScope(additionalAuthScopes_, kScopeNewWorkConns)) return {};
  m.Timestamp = NowSeconds();
  m.PrivilegeKey = util::GetAuthKey(token_, m.Timestamp);
  return {};
}

base::Error TokenAuthSetterVerifier::VerifyLogin(const msg::Login& login) const {
  if (!Matches(token_, login.Timestamp, login.PrivilegeKey)) {
    return kErrLoginTokenMismatch;
  }
  return {};
}

base::Error TokenAuthSetterVerifier::VerifyPing(const msg::Ping& m) const {
  // Must mirror SetPing: a verifier with the scope refuses pings from a setter without it, as
  // their key is empty.
  if (!HasScope(additionalAuthScopes_, kScopeHeartBeats)) return {};
  if (!Matches(token_, m.Timestamp, m.PrivilegeKey)) {
    return kErrHeartbeatTokenMismatch;
  }
  return {};
}

base::Error TokenAuthSetterVerifier::VerifyNewWorkConn(const msg::NewWorkConn& m) const {
  if (!HasScope(additionalAuthScopes_, kScopeNewWorkConns)) return {};
  if (!Matches(token_, m.Timestamp, m.PrivilegeKey)) {
    return kErrNewWorkConnTokenMismatch;
  }
  return {};
}

std::shared_ptr<TokenAuthSetterVerifier> NewTokenAuth(std::vector<std::string> additionalScopes,
                                                      std::string token) {
  return std::make_shared<TokenAuthSetterVerifier>(std::move(additionalScopes), std::move(token));
}

}  // namespace qev::auth
