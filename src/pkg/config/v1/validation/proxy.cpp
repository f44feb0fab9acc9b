// Validation of proxies, visitors, plugin options and annotations.
#include "base/format.h"
#include "base/strings.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::config::v1::validation {
namespace {

using base::Error;
using base::NewError;

// Checks proxy and visitor records, plugin options and annotations, and returns an empty Error
// when nothing is wrong. A proxy first passes the shared base checks, which call the annotation
// and plugin option checks, and then the rules of its concrete kind, found by dynamic_cast;
// visitors follow the same pattern. Record checks stop at the first failure, while the annotation
// check gathers its problems and joins them into one Error. Nothing is filled in here, so defaults
// such as the bandwidth limit mode must be set beforehand.
constexpr size_t kMaxAnnotationsSize = 256 * 1024;
// Applies to the part after the slash, in bytes: 63 pass, 64 fail.
constexpr size_t kMaxNameLength = 63;
constexpr size_t kMaxPrefixLength = 253;

// Used for a key with more than one '/', where no single prefix and name can be told apart.
constexpr std::string_view kQualifiedNameProblem =
    "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character, with an optional DNS subdomain prefix and '/' (for "
    "example 'MyName', 'my.name' or '123-abc/MyName'; the name part must match "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
constexpr std::string_view kSubdomainProblem =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (for example 'example.com'; it "
    "must match '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
// Starts without a subject because QualifiedNameProblems puts "name part " in front of it.
constexpr std::string_view kNameProblem =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (for example 'MyName', 'my.name' or '123-abc'; it must match "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Refuses upper case, so a prefix has to be lower-cased before it gets here; ValidateAnnotations
// does that for the whole key.
bool IsLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9], the whole text.
bool IsName(std::string_view s) {
  // The emptiness test must come first, since front() and back() of an empty view are undefined. A
  // single character serves as both ends, so "a" passes.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Labels of [a-z0-9-] that start and end with [a-z0-9], joined by ".", the whole text.
bool IsSubdomain(std::string_view s) {
  // Going label by label is what refuses doubled dots: "a..b" splits into "a", "" and "b", and the
  // empty label fails. The rule for the ends also holds per label, so "a.-b" fails although the
  // whole text starts and ends with a letter.
  for (const std::string& label : base::Split(s, ".")) {
    if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsLowerAlnum(c) && c != '-') return false;
    }
  }
  return true;
}

// Returns one text per broken rule and an empty list for a good key. The name is checked even
// after a bad prefix, so "-x/-y" gives two problems.
std::vector<std::string> QualifiedNameProblems(std::string_view key) {
  // The views prefix and name point into these strings, so parts must outlive them.
  std::vector<std::string> parts = base::Split(key, "/");
  if (parts.size() > 2) return {std::string(kQualifiedNameProblem)};
  std::vector<std::string> problems;
  // The last part is the name, with or without a prefix. This needs Split to return at least one
  // part even for an empty key.
  std::string_view name = parts.back();
  if (parts.size() == 2) {
    std::string_view prefix = parts[0];
    if (prefix.empty()) {
      problems.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > kMaxPrefixLength) {
        problems.push_back(
            base::Sprintf("prefix part must be no more than %d characters", kMaxPrefixLength));
      }
      if (!IsSubdomain(prefix)) problems.push_back("prefix part " + std::string(kSubdomainProblem));
    }
  }
  if (name.empty()) {
    problems.push_back("name part must be non-empty");
  } else if (name.size() > kMaxNameLength) {
    problems.push_back(
        base::Sprintf("name part must be no more than %d characters", kMaxNameLength));
  }
  // Not an else branch: an empty name is reported as empty and again as failing the pattern, and
  // an overlong name still has its characters checked. 64 letters give one problem; 64 letters and
  // a '!' give two.
  if (!IsName(name)) problems.push_back("name part " + std::string(kNameProblem));
  return problems;
}

// The comparison is exact and case-sensitive. An empty value passes only when "" is listed, which
// is how callers mark a field as optional.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// The first failure wins, so the order of the checks decides which message a record with several
// faults gets.
Error ValidateProxyBaseConfigForClient(const ProxyBaseConfig& c) {
  if (c.Name.empty()) return NewError("name should not be empty");
  if (Error err = ValidateAnnotations(c.Annotations)) return err;
  if (!OneOf(c.Transport.ProxyProtocolVersion, {"", "v1", "v2"})) {
    return base::Errorf("not support proxy protocol version: %s", c.Transport.ProxyProtocolVersion);
  }
  // "" is not listed, so a record whose mode was never filled in is refused.
  if (!OneOf(c.Transport.BandwidthLimitMode, {"client", "server"})) {
    return NewError("bandwidth limit mode should be client or server");
  }
  // With a plugin set the local port is not looked at: 65536 passes beside a socks5 plugin.
  if (c.Plugin.Type.empty()) {
    if (Error err = ValidatePort(c.LocalPort, "localPort")) {
      // ValidatePort already names the field in its own text, so the result reads "localPort:
      // localPort: port number 65536 ...".
      return base::Errorf("localPort: %v", err);
    }
  }
  if (!OneOf(c.HealthCheck.Type, {"", "tcp", "http"})) {
    return base::Errorf("not support health check type: %s", c.HealthCheck.Type);
  }
  if (c.HealthCheck.Type == "http" && c.HealthCheck.Path.empty()) {
    return NewError("health check path should not be empty");
  }
  if (!c.Plugin.Type.empty()) {
    // Null options give no error here, because no kind matches them.
    if (Error err = ValidateClientPluginOptions(c.Plugin.Options.get())) {
      return base::Errorf("plugin %s: %v", c.Plugin.Type, err);
    }
  }
  return {};
}

Error ValidateDomainConfigForClient(const DomainConfig& d) {
  if (d.SubDomain.empty() && d.CustomDomains.empty()) {
    return NewError("subdomain and custom domains should not be both empty");
  }
  return {};
}

Error ValidateTCPMuxProxyConfigForClient(const TCPMuxProxyConfig& c) {
  // Domains come before the multiplexer, so a record lacking both gets the domain message.
  if (Error err = ValidateDomainConfigForClient(c)) return err;
  if (c.Multiplexer != "httpconnect")
    return base::Errorf("not support multiplexer: %s", c.Multiplexer);
  return {};
}

Error ValidateXTCPVisitorConfig(const XTCPVisitorConfig& c) {
  if (!OneOf(c.Protocol, {"kcp", "quic"})) return NewError("protocol should be kcp or quic");
  return {};
}

// When `options` is of kind R: sets `*result` to `message` if its `option` is empty, and says
// true.
template <class R>
bool Require(const ClientPluginOptions* options, std::string R::*option, std::string_view message,
             Error* result) {
  // The cast gives null for another kind and also for null options, so both mean "not mine" and
  // let the caller try the next kind.
  auto* record = dynamic_cast<const R*>(options);
  if (record == nullptr) return false;
  // The verdict travels through result alone; the return value says that the kind matched, even
  // when the option is empty.
  if ((record->*option).empty()) *result = NewError(std::string(message));
  return true;
}

}  // namespace

Error ValidateAnnotationsSize(const StringMap& annotations) {
  size_t total = 0;
  // Counts the bytes of keys and values and nothing else. Key "k" with a value of 262143 bytes
  // makes 262144, which is still allowed; one byte more is refused.
  for (const auto& [key, value] : annotations) total += key.size() + value.size();
  if (total > kMaxAnnotationsSize) {
    return base::Errorf("annotations size %d is larger than limit %d", total, kMaxAnnotationsSize);
  }
  return {};
}

Error ValidateAnnotations(const StringMap& annotations) {
  // Gathered and combined once: a table may hold many thousands of bad keys, and combining them
  // one by one would nest as deep.
  std::vector<Error> problems;
  for (const auto& [key, value] : annotations) {
    // Lower-casing lets "Example.COM/Owner_Name" pass the prefix rule, while the message below
    // quotes the key as written.
    for (const std::string& problem : QualifiedNameProblems(base::ToLowerASCII(key))) {
      problems.push_back(base::Errorf("annotation key %s is invalid: %s", key, problem));
    }
  }
  // Pushed even when the size is fine, so Join has to drop empty errors. Its place at the end puts
  // the size line after the key lines.
  problems.push_back(ValidateAnnotationsSize(annotations));
  return base::Join(std::move(problems));
}

Error ValidateClientPluginOptions(const ClientPluginOptions* options) {
  // The kinds that need an option; http_proxy, socks5 and virtual_net need none.
  Error result;
  // The || chain stops at the first kind that matches, and its value is discarded. For a kind not
  // listed, or null, it runs to the end and leaves result empty.
  Require(options, &HTTP2HTTPSPluginOptions::LocalAddr, "localAddr is required", &result) ||
      Require(options, &HTTPS2HTTPPluginOptions::LocalAddr, "localAddr is required", &result) ||
      Require(options, &HTTPS2HTTPSPluginOptions::LocalAddr, "localAddr is required", &result) ||
      Require(options, &HTTP2HTTPPluginOptions::LocalAddr, "localAddr is required", &result) ||
      Require(options, &TLS2RawPluginOptions::LocalAddr, "localAddr is required", &result) ||
      Require(options, &StaticFilePluginOptions::LocalPath, "localPath is required", &result) ||
      Require(options, &UnixDomainSocketPluginOptions::UnixPath, "unixPath is required", &result);
  return result;
}

Error ValidateProxyConfigurerForClient(const ProxyConfigurer& proxy) {
  // The base record is dereferenced at once, so GetBaseConfig must not return null.
  if (Error err = ValidateProxyBaseConfigForClient(*proxy.GetBaseConfig())) return err;
  if (dynamic_cast<const TCPProxyConfig*>(&proxy) || dynamic_cast<const UDPProxyConfig*>(&proxy) ||
      dynamic_cast<const STCPProxyConfig*>(&proxy) ||
      dynamic_cast<const XTCPProxyConfig*>(&proxy) ||
      dynamic_cast<const SUDPProxyConfig*>(&proxy)) {
    return {};
  }
  if (auto* http = dynamic_cast<const HTTPProxyConfig*>(&proxy)) {
    return ValidateDomainConfigForClient(*http);
  }
  if (auto* https = dynamic_cast<const HTTPSProxyConfig*>(&proxy)) {
    return ValidateDomainConfigForClient(*https);
  }
  if (auto* tcpmux = dynamic_cast<const TCPMuxProxyConfig*>(&proxy)) {
    return ValidateTCPMuxProxyConfigForClient(*tcpmux);
  }
  // A class that matches none of the casts ends here, so a new proxy kind needs its own branch or
  // its records are refused.
  return NewError("unknown proxy config type");
}

Error ValidateVisitorConfigurer(const VisitorConfigurer& visitor) {
  const VisitorBaseConfig& base = *visitor.GetBaseConfig();
  if (base.Name.empty()) return NewError("name is required");
  if (base.ServerName.empty()) return NewError("server name is required");
  // Only 0 counts as missing; a negative value such as -1 passes.
  if (base.BindPort == 0) return NewError("bind port is required");
  if (dynamic_cast<const STCPVisitorConfig*>(&visitor) ||
      dynamic_cast<const SUDPVisitorConfig*>(&visitor)) {
    return {};
  }
  if (auto* xtcp = dynamic_cast<const XTCPVisitorConfig*>(&visitor)) {
    return ValidateXTCPVisitorConfig(*xtcp);
  }
  return NewError("unknown visitor config type");
}

}  // namespace qev::config::v1::validation
