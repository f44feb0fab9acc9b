// Validation of the client-wide settings.
#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "pkg/config/v1/validation/validation.h"
#include "pkg/policy/featuregate/featuregate.h"

namespace qev::config::v1::validation {
namespace {

using base::Error;
using base::NewError;

using List = std::vector<std::string>;
// The list is built on the first call and shared afterwards; initialization of a local static is
// thread-safe. It is both the set of accepted values and the text of the error message, so its
// order shows up as "[tcp kcp quic websocket wss]".
const List& TransportProtocols() {
  static const List list = {"tcp", "kcp", "quic", "websocket", "wss"};
  return list;
}
const List& WireProtocols() {
  static const List list = {"v1", "v2"};
  return list;
}
const List& AuthMethods() {
  static const List list = {"token", "oidc"};
  return list;
}
const List& AuthScopes() {
  static const List list = {"HeartBeats", "NewWorkConns"};
  return list;
}
const List& LogLevels() {
  static const List list = {"trace", "debug", "info", "warn", "error"};
  return list;
}

// The comparison is exact, so "TCP" does not match "tcp", and an empty value fails against lists
// like those above.
bool Contains(const List& list, std::string_view value) {
  for (const std::string& v : list) {
    if (v == value) return true;
  }
  return false;
}

// Reports at most one finding: a gate that cannot be set returns before the virtual network check,
// which needs the settings applied to give a meaningful answer.
Error ValidateFeatureGates(const ClientCommonConfig& c) {
  auto gate = policy::featuregate::NewFeatureGate();
  std::map<std::string, bool> settings(c.FeatureGates.begin(), c.FeatureGates.end());
  if (Error err = gate->SetFromMap(settings)) return err;
  // A non-empty address is what counts as using the virtual network at the top level. The gate may
  // be on without an address.
  if (!c.VirtualNet.Address.empty() && !gate->Enabled(policy::featuregate::VirtualNet)) {
    return NewError(
        "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate "
        "flag");
  }
  return {};
}

Error ValidateLogConfig(const LogConfig& log) {
  if (!Contains(LogLevels(), log.Level)) {
    return base::Errorf("invalid log level, optional values are %v", LogLevels());
  }
  return {};
}

// Stops at the first finding, with TLS before the port. An empty TLS block together with port
// 70000 therefore reports only the missing certFile.
Error ValidateWebServerConfig(const WebServerConfig& web) {
  if (web.TLS) {
    if (web.TLS->UseSystemCa) {
      return NewError("webServer.tls.useSystemCa is only supported in qevc transport.tls");
    }
    if (web.TLS->CertFile.empty()) {
      return NewError("tls.certFile must be specified when tls is enabled");
    }
    if (web.TLS->KeyFile.empty())
      return NewError("tls.keyFile must be specified when tls is enabled");
  }
  return ValidatePort(web.Port, "webServer.port");
}

Error ValidateMetricsServerConfig(const MetricsServerConfig& metrics, const WebServerConfig& web) {
  // The port's range is checked first, so the conflict test at the end sees only a metrics port
  // within 0..65535.
  if (Error err = ValidatePort(metrics.Port, "metricsServer.port")) return err;
  if (metrics.TLS) {
    if (metrics.TLS->UseSystemCa) {
      return NewError("metricsServer.tls.useSystemCa is only supported in qevc transport.tls");
    }
    if (metrics.TLS->CertFile.empty() || metrics.TLS->KeyFile.empty()) {
      return NewError(
          "metricsServer.tls.certFile and metricsServer.tls.keyFile must both be specified when "
          "tls is enabled");
    }
  }
  if (metrics.Port > 0 && web.Port > 0 && metrics.Port == web.Port && metrics.Addr == web.Addr) {
    return NewError("metricsServer.addr:port conflicts with webServer.addr:port");
  }
  return {};
}

// Returns the warnings first and the errors second; both have the same type, so swapping them
// would still compile. Findings are gathered without stopping early.
std::pair<Error, Error> ValidateTransportConfig(const ClientTransportConfig& t) {
  Error errs, warnings;
  // A value of 0 or below on either side switches the comparison off. With interval 30, a timeout
  // of 20 is an error but a timeout of 0 passes.
  if (t.HeartbeatTimeout > 0 && t.HeartbeatInterval > 0 &&
      t.HeartbeatTimeout < t.HeartbeatInterval) {
    errs = AppendError(errs, NewError("invalid transport.heartbeatTimeout, heartbeat timeout "
                                      "should not less than heartbeat interval"));
  }
  // An unset Enable counts as false here, so a configuration that was not completed first is
  // judged as having TLS off.
  if (!t.TLS.Enable.value_or(false)) {
    // The table points at the strings inside t, so nothing is copied. Its order is the order of
    // the warnings.
    const std::pair<const char*, const std::string*> files[] = {
        {"transport.tls.certFile", &t.TLS.CertFile},
        {"transport.tls.keyFile", &t.TLS.KeyFile},
        {"transport.tls.trustedCaFile", &t.TLS.TrustedCaFile},
    };
    for (const auto& [key, value] : files) {
      if (!value->empty()) {
        warnings = AppendError(
            warnings, base::Errorf("%s is invalid when transport.tls.enable is false", key));
      }
    }
    // Unlike the ignored files, this is an error. The wss protocol is exempt, so the system CA
    // setting is accepted there even with TLS off.
    if (t.TLS.UseSystemCa && t.Protocol != "wss") {
      errs = AppendError(errs, NewError("transport.tls.useSystemCa requires transport.tls.enable "
                                        "to be true unless transport.protocol is wss"));
    }
  }
  if (!Contains(TransportProtocols(), t.Protocol)) {
    errs = AppendError(errs, base::Errorf("invalid transport.protocol, optional values are %v",
                                          TransportProtocols()));
  }
  if (!Contains(WireProtocols(), t.WireProtocol)) {
    errs = AppendError(errs, base::Errorf("invalid transport.wireProtocol, optional values are %v",
                                          WireProtocols()));
  }
  return {warnings, errs};
}

Error ValidateIncludeFiles(const std::vector<std::string>& includes) {
  Error errs;
  for (const std::string& entry : includes) {
    std::filesystem::path folder = std::filesystem::path(entry).parent_path();
    // A bare name such as "local.toml" has an empty parent path, which stands for the current
    // directory.
    if (folder.empty()) folder = ".";
    // The error_code overloads report failures through ec instead of throwing, so one bad entry
    // cannot end the whole validation.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) {
      errs = AppendError(
          errs, base::Errorf("include: parse directory of %s failed: %v", entry, ec.message()));
      // Without an absolute path there is nothing to look up, so the loop goes on to the next
      // entry and keeps this finding.
      continue;
    }
    // Only a folder that is known not to exist fails; any other answer passes.
    if (std::filesystem::status(absolute, ec).type() == std::filesystem::file_type::not_found) {
      errs = AppendError(errs, base::Errorf("include: directory of %s not exist", entry));
    }
  }
  return errs;
}

}  // namespace

// Either argument may be empty: an empty one adds no line, and two empty ones give an empty error.
// Callers can therefore append a check's result without testing it first. Texts are joined by line
// breaks in the order appended.
Error AppendError(Error existing, Error finding) {
  return base::Join({std::move(existing), std::move(finding)});
}

Error ValidatePort(int64_t port, std::string_view path) {
  // The cast turns negative numbers into very large ones, so one comparison covers both ends: -1
  // becomes 18446744073709551615 and fails, while 0 and 65535 pass.
  if (static_cast<uint64_t>(port) <= 65535) return {};
  return base::Errorf("%s: port number %d must be in the range 0..65535", path, port);
}

Error ConfigValidator::ValidateUnsafeFeature(std::string_view feature) const {
  if (policy::security::IsEnabled(unsafe_, feature)) return {};
  return base::Errorf(
      "unsafe feature %q is not enabled. To enable it, ensure it is allowed in the configuration "
      "or command line flags",
      feature);
}

// Can report up to three findings, in this order: token and source both set, exec not allowed, and
// the source's own problem.
Error ConfigValidator::ValidateAuthTokenSource(const AuthClientConfig& auth) const {
  Error errs;
  if (!auth.Token.empty() && auth.TokenSource) {
    errs = AppendError(errs, NewError("cannot specify both auth.token and auth.tokenSource"));
  }
  // Besides ending the check, this return guards the dereferences of TokenSource below.
  if (!auth.TokenSource) return errs;
  if (auth.TokenSource->Type == "exec") {
    errs = AppendError(errs, ValidateUnsafeFeature(policy::security::TokenSourceExec));
  }
  if (Error err = auth.TokenSource->Validate()) {
    errs = AppendError(errs, base::Errorf("invalid auth.tokenSource: %v", err));
  }
  return errs;
}

// Without a token source this has nothing to say. The plain client credentials are checked
// separately, and only when ValidateAuthConfig finds the method to be oidc.
Error ConfigValidator::ValidateOIDCConfig(const AuthOIDCClientConfig& oidc) const {
  if (!oidc.TokenSource) return {};
  Error errs;
  // A token source excludes the other settings in this condition, the InsecureSkipVerify flag
  // included. However many are set, one message results.
  if (!oidc.ClientID.empty() || !oidc.ClientSecret.empty() || !oidc.Audience.empty() ||
      !oidc.Scope.empty() || !oidc.TokenEndpointURL.empty() || !oidc.TrustedCaFile.empty() ||
      !oidc.ProxyURL.empty() || !oidc.AdditionalEndpointParams.empty() || oidc.InsecureSkipVerify) {
    errs = AppendError(
        errs,
        NewError("cannot specify both auth.oidc.tokenSource and any other field of auth.oidc"));
  }
  if (oidc.TokenSource->Type == "exec") {
    errs = AppendError(errs, ValidateUnsafeFeature(policy::security::TokenSourceExec));
  }
  if (Error err = oidc.TokenSource->Validate()) {
    errs = AppendError(errs, base::Errorf("invalid auth.oidc.tokenSource: %v", err));
  }
  return errs;
}

Error ConfigValidator::ValidateAuthConfig(const AuthClientConfig& auth) const {
  Error errs;
  if (!Contains(AuthMethods(), auth.Method)) {
    errs = AppendError(errs,
                       base::Errorf("invalid auth method, optional values are %v", AuthMethods()));
  }
  for (const std::string& scope : auth.AdditionalScopes) {
    if (!Contains(AuthScopes(), scope)) {
      errs = AppendError(
          errs,
          base::Errorf("invalid auth additional scopes, optional values are %v", AuthScopes()));
      // The message does not name the offending scope, so a second bad scope would only repeat the
      // same line.
      break;
    }
  }
  // Both token sources are checked whatever the method is, so a bad auth.oidc.tokenSource is
  // reported even when the method is "token".
  errs = AppendError(errs, ValidateAuthTokenSource(auth));
  errs = AppendError(errs, ValidateOIDCConfig(auth.OIDC));
  // The client ID and endpoint are required only when no token source supplies the OIDC token.
  if (auth.Method == "oidc" && !auth.OIDC.TokenSource) {
    errs = AppendError(errs, ValidateOIDCClientCredentialsConfig(auth.OIDC));
  }
  return errs;
}

// Every area is checked even when an earlier one failed, and the order of calls is the order of
// lines in the combined error. Some areas, such as the web server, contribute only their first
// finding.
std::pair<Warning, Error> ConfigValidator::ValidateClientCommonConfig(
    const ClientCommonConfig& c) const {
  Error errs = ValidateFeatureGates(c);
  errs = AppendError(errs, ValidateAuthConfig(c.Auth));
  errs = AppendError(errs, ValidateLogConfig(c.Log));
  errs = AppendError(errs, ValidateWebServerConfig(c.WebServer));
  errs = AppendError(errs, ValidateMetricsServerConfig(c.MetricsServer, c.WebServer));
  // Transport is the one area that yields warnings; they are returned apart from the errors and do
  // not make validation fail.
  auto [transport_warnings, transport_errs] = ValidateTransportConfig(c.Transport);
  errs = AppendError(errs, transport_errs);
  errs = AppendError(errs, ValidateIncludeFiles(c.IncludeConfigFiles));
  return {Warning(transport_warnings), errs};
}

// Gathers its problems into one error on a single line, separated by "; ", unlike the line breaks
// of AppendError.
Error ValidateOIDCClientCredentialsConfig(const AuthOIDCClientConfig& oidc) {
  std::vector<std::string> problems;
  if (oidc.ClientID.empty()) problems.push_back("auth.oidc.clientID is required");
  if (oidc.TokenEndpointURL.empty()) {
    problems.push_back("auth.oidc.tokenEndpointURL is required");
  } else {
    auto url = boost::urls::parse_uri_reference(oidc.TokenEndpointURL);
    if (!url || url->scheme().empty() || url->encoded_host().empty()) {
      problems.push_back("auth.oidc.tokenEndpointURL must be an absolute http or https URL");
    } else {
      std::string scheme = base::ToLowerASCII(url->scheme());
      if (scheme != "http" && scheme != "https") {
        problems.push_back("auth.oidc.tokenEndpointURL must use http or https");
      }
    }
  }
  if (oidc.AdditionalEndpointParams.contains("scope")) {
    problems.push_back(
        "auth.oidc.additionalEndpointParams.scope is not allowed; use auth.oidc.scope instead");
  }
  // The audience may be given in either place but not in both; the scope parameter, by contrast,
  // is refused outright.
  if (!oidc.Audience.empty() && oidc.AdditionalEndpointParams.contains("audience")) {
    problems.push_back(
        "cannot specify both auth.oidc.audience and auth.oidc.additionalEndpointParams.audience");
  }
  if (problems.empty()) return {};
  return NewError(base::Join(problems, "; "));
}

// Stops at the first failing part: the client-wide settings, then proxies, then visitors, each
// list in order. A null common skips the first part. Entries of both lists are dereferenced and
// must not be null.
std::pair<Warning, Error> ValidateAllClientConfig(
    const ClientCommonConfig* common, const std::vector<std::shared_ptr<ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<VisitorConfigurer>>& visitors,
    const policy::security::UnsafeFeatures* unsafe) {
  Warning warning;
  if (common != nullptr) {
    auto [w, err] = NewConfigValidator(unsafe).ValidateClientCommonConfig(*common);
    // Stored before the error check so that warnings accompany every later result, failures
    // included.
    warning = Warning(AppendError({}, w.Finding()));
    if (err) return {warning, err};
  }
  for (const auto& proxy : proxies) {
    if (Error err = ValidateProxyConfigurerForClient(*proxy)) {
      return {warning, base::Errorf("proxy %s: %v", proxy->GetBaseConfig()->Name, err)};
    }
  }
  for (const auto& visitor : visitors) {
    if (Error err = ValidateVisitorConfigurer(*visitor)) {
      return {warning, base::Errorf("visitor %s: %v", visitor->GetBaseConfig()->Name, err)};
    }
  }
  return {warning, {}};
}

// Returns true as soon as one use of the virtual network is found: the top-level address, or a
// proxy or visitor whose plugin has that type. It validates nothing, and entries must not be null.
bool GetClientConfigRequirements(const ClientCommonConfig* common,
                                 const std::vector<std::shared_ptr<ProxyConfigurer>>& proxies,
                                 const std::vector<std::shared_ptr<VisitorConfigurer>>& visitors) {
  if (common != nullptr && !common->VirtualNet.Address.empty()) return true;
  for (const auto& p : proxies) {
    if (p->GetBaseConfig()->Plugin.Type == PluginVirtualNet) return true;
  }
  for (const auto& v : visitors) {
    if (v->GetBaseConfig()->Plugin.Type == PluginVirtualNet) return true;
  }
  return false;
}

}  // namespace qev::config::v1::validation
