// Validation of completed client configurations: the client-wide settings, every proxy and
// visitor, and plugin options.
//
// Validation reads the records and never changes them; it runs after `Complete`, so every rule
// sees completed values. It answers with warnings, which never stop anything, apart from an
// error, which makes the caller refuse the configuration. Several findings of one check are one
// error whose text is their texts joined by line feeds, each staying matchable.
//
// All functions are pure functions of their arguments (the include check also asks the file
// system whether folders exist) and may run on any task; the records must not change meanwhile.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/plugin.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/config/v1/visitor.h"
#include "pkg/policy/security/security.h"

namespace qev::config::v1::validation {

// A non-fatal finding (or several, one per line); never returned as an error.
class Warning {
 public:
  Warning() = default;
  explicit Warning(base::Error finding) : finding_(std::move(finding)) {}
  explicit operator bool() const { return static_cast<bool>(finding_); }
  std::string Error() const { return finding_.Text(); }
  // The finding as an error value, for matching its members.
  const base::Error& Finding() const { return finding_; }

 private:
  base::Error finding_;
};

// `existing` and `finding` combined: an absent one is skipped, nothing remains as none, otherwise
// one error whose text is the members' texts joined by a line feed.
base::Error AppendError(base::Error existing, base::Error finding);

// Checks of the client-wide settings, with the unsafe features the caller allows (none when
// absent; the set must outlive the validator).
class ConfigValidator {
 public:
  explicit ConfigValidator(const policy::security::UnsafeFeatures* unsafe) : unsafe_(unsafe) {}

  // Every area, in order (feature gates, authentication, log, web server, metrics server,
  // transport, includes), whatever the earlier ones found.
  std::pair<Warning, base::Error> ValidateClientCommonConfig(const ClientCommonConfig& c) const;
  // None when the feature is allowed, else "unsafe feature %q is not enabled. ...".
  base::Error ValidateUnsafeFeature(std::string_view feature) const;

 private:
  base::Error ValidateAuthConfig(const AuthClientConfig& auth) const;
  base::Error ValidateAuthTokenSource(const AuthClientConfig& auth) const;
  base::Error ValidateOIDCConfig(const AuthOIDCClientConfig& oidc) const;

  const policy::security::UnsafeFeatures* unsafe_;
};

inline ConfigValidator NewConfigValidator(const policy::security::UnsafeFeatures* unsafe) {
  return ConfigValidator(unsafe);
}

// The client-wide settings (when given), then each proxy and each visitor; only the first
// failing record is reported ("proxy %s: %v", "visitor %s: %v"), and records are looked at only
// when the settings had no error.
std::pair<Warning, base::Error> ValidateAllClientConfig(
    const ClientCommonConfig* common, const std::vector<std::shared_ptr<ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<VisitorConfigurer>>& visitors,
    const policy::security::UnsafeFeatures* unsafe);

// 0 to 65535 pass: "%s: port number %d must be in the range 0..65535" otherwise.
base::Error ValidatePort(int64_t port, std::string_view path);

// The client-credentials request of method "oidc": its problems joined by "; ".
base::Error ValidateOIDCClientCredentialsConfig(const AuthOIDCClientConfig& oidc);

// Whether the configuration needs the virtual network.
bool GetClientConfigRequirements(const ClientCommonConfig* common,
                                 const std::vector<std::shared_ptr<ProxyConfigurer>>& proxies,
                                 const std::vector<std::shared_ptr<VisitorConfigurer>>& visitors);

// One completed proxy: its first failing rule.
base::Error ValidateProxyConfigurerForClient(const ProxyConfigurer& proxy);
// The option a plugin kind must carry; none for absent options.
base::Error ValidateClientPluginOptions(const ClientPluginOptions* options);
// Every invalid key (one line each), then the size limit of the whole table.
base::Error ValidateAnnotations(const StringMap& annotations);
// Keys and values together at most 262144 bytes.
base::Error ValidateAnnotationsSize(const StringMap& annotations);
// One completed visitor: its first failing rule.
base::Error ValidateVisitorConfigurer(const VisitorConfigurer& visitor);

}  // namespace qev::config::v1::validation
