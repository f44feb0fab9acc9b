// Legacy records converted to the current records.
#include <type_traits>

#include "pkg/config/legacy/legacy.h"
#include "pkg/config/v1/plugin.h"

namespace qev::config::legacy {
namespace {

// The parameter `key` of a plugin, empty when missing.
std::string Param(const BaseProxyConf& conf, const std::string& key) {
  // A plugin without parameters, a missing key and a key with an empty value all give the same
  // empty string.
  if (!conf.PluginParams) return "";
  auto it = conf.PluginParams->find(key);
  return it == conf.PluginParams->end() ? "" : it->second;
}

// Headers from the parameters "plugin_header_<name>" (a name at least one character long).
v1::HeaderOperations transformHeadersFromPluginParams(const BaseProxyConf& conf) {
  constexpr std::string_view kPrefix = "plugin_header_";
  v1::HeaderOperations out;
  if (!conf.PluginParams) return out;
  for (const auto& [key, value] : *conf.PluginParams) {
    // The size test leaves out the bare prefix, which would give a header with no name.
    // "plugin_header_X-From" sets the header "X-From".
    if (key.size() > kPrefix.size() && key.starts_with(kPrefix)) {
      out.Set[key.substr(kPrefix.size())] = value;
    }
  }
  return out;
}

// Runs `fill` on `options` as the first of the kinds it is.
template <class... Kinds, class Fill>
void FillAs(v1::ClientPluginOptions* options, const Fill& fill) {
  // The null pointer passed in only carries the type to try; the cast is made on `options`.
  // Returning whether it matched lets the fold over `||` stop at the first kind that fits, so
  // `fill` runs at most once.
  auto as = [&](auto* kind) {
    auto* o = dynamic_cast<std::remove_pointer_t<decltype(kind)>*>(options);
    if (o != nullptr) fill(o);
    return o != nullptr;
  };
  (as(static_cast<Kinds*>(nullptr)) || ...);
}

// The option record of the plugin named in `conf`, its type set, filled from the parameters
// that share a field's name; nullptr for none or a name that is no plugin kind.
std::shared_ptr<v1::ClientPluginOptions> PluginOptions(const BaseProxyConf& conf) {
  const std::string& name = conf.Plugin;
  std::shared_ptr<v1::ClientPluginOptions> options = v1::NewClientPluginOptionsByType(name);
  if (options == nullptr) return nullptr;
  // The lambda is instantiated once for each listed kind, and each `requires` test is settled at
  // compile time. A kind without a field skips that assignment, so new kinds that reuse these
  // field names need no extra code here.
  auto fill = [&](auto* o) {
    using O = std::remove_pointer_t<decltype(o)>;
    o->Type = name;
    // A missing parameter assigns the empty string, replacing whatever the new record held in this
    // field.
    if constexpr (requires { o->LocalAddr; }) o->LocalAddr = Param(conf, "plugin_local_addr");
    if constexpr (requires { o->HostHeaderRewrite; }) {
      o->HostHeaderRewrite = Param(conf, "plugin_host_header_rewrite");
    }
    if constexpr (requires { o->RequestHeaders; }) {
      o->RequestHeaders = transformHeadersFromPluginParams(conf);
    }
    if constexpr (requires { o->CrtPath; }) o->CrtPath = Param(conf, "plugin_crt_path");
    if constexpr (requires { o->KeyPath; }) o->KeyPath = Param(conf, "plugin_key_path");
    // Only the user field is tested, so a kind that has `HTTPUser` must have `HTTPPassword` as
    // well, or this does not compile.
    if constexpr (requires { o->HTTPUser; }) {
      o->HTTPUser = Param(conf, "plugin_http_user");
      o->HTTPPassword = Param(conf, "plugin_http_passwd");
    }
    // These fields are chosen by kind and not by field name, as their parameters belong to one
    // plugin: this one reads "plugin_user" and "plugin_passwd", not the "plugin_http_" pair.
    if constexpr (std::is_same_v<O, v1::Socks5PluginOptions>) {
      o->Username = Param(conf, "plugin_user");
      o->Password = Param(conf, "plugin_passwd");
    }
    if constexpr (std::is_same_v<O, v1::StaticFilePluginOptions>) {
      o->LocalPath = Param(conf, "plugin_local_path");
      o->StripPrefix = Param(conf, "plugin_strip_prefix");
    }
    if constexpr (std::is_same_v<O, v1::UnixDomainSocketPluginOptions>) {
      o->UnixPath = Param(conf, "plugin_unix_path");
    }
  };
  // A kind that `NewClientPluginOptionsByType` can create but that is not listed here would come
  // back without its type and parameters being filled in by this function.
  FillAs<v1::HTTP2HTTPSPluginOptions, v1::HTTPProxyPluginOptions, v1::HTTPS2HTTPPluginOptions,
         v1::HTTPS2HTTPSPluginOptions, v1::HTTP2HTTPPluginOptions, v1::Socks5PluginOptions,
         v1::StaticFilePluginOptions, v1::UnixDomainSocketPluginOptions, v1::TLS2RawPluginOptions,
         v1::VirtualNetPluginOptions>(options.get(), fill);
  return options;
}

// Copies the settings common to the proxy kinds, regrouping the flat legacy fields into nested
// records: `Group` goes to `LoadBalancer`, and the health check's URL becomes its `Path`. It is
// called with the base part of a record whose own fields are already set.
void Convert_ProxyConf_To_v1_Base(const BaseProxyConf& conf, v1::ProxyBaseConfig* out) {
  out->Name = conf.ProxyName;
  out->Type = conf.ProxyType;
  out->Transport.UseEncryption = conf.UseEncryption;
  out->Transport.UseCompression = conf.UseCompression;
  out->Transport.BandwidthLimit = conf.BandwidthLimit;
  out->Transport.BandwidthLimitMode = conf.BandwidthLimitMode;
  out->Transport.ProxyProtocolVersion = conf.ProxyProtocolVersion;
  out->LoadBalancer.Group = conf.Group;
  out->LoadBalancer.GroupKey = conf.GroupKey;
  out->HealthCheck.Type = conf.HealthCheckType;
  out->HealthCheck.TimeoutSeconds = conf.HealthCheckTimeoutS;
  out->HealthCheck.MaxFailed = conf.HealthCheckMaxFailed;
  out->HealthCheck.IntervalSeconds = conf.HealthCheckIntervalS;
  out->HealthCheck.Path = conf.HealthCheckURL;
  out->LocalIP = conf.LocalIP;
  out->LocalPort = conf.LocalPort;
  // Without any "meta_" key the optional is unset, and the target keeps the metadata it was
  // created with.
  if (conf.Metas) out->Metadatas = *conf.Metas;
  // The plugin name is passed on even when `PluginOptions` returns nullptr, so a name that is no
  // known kind remains visible in the result.
  out->Plugin = v1::TypedClientPluginOptions(conf.Plugin, PluginOptions(conf));
}

// The counterpart of `Convert_ProxyConf_To_v1_Base` for visitors: it carries over the secret, the
// server's user and name, and the address to bind, all by plain assignment. The legacy `ProxyName`
// becomes the visitor's own `Name`, which is separate from `ServerName`.
void Convert_VisitorConf_To_v1_Base(const BaseVisitorConf& conf, v1::VisitorBaseConfig* out) {
  out->Name = conf.ProxyName;
  out->Type = conf.ProxyType;
  out->Transport.UseEncryption = conf.UseEncryption;
  out->Transport.UseCompression = conf.UseCompression;
  out->SecretKey = conf.Sk;
  out->ServerUser = conf.ServerUser;
  out->ServerName = conf.ServerName;
  out->BindAddr = conf.BindAddr;
  out->BindPort = conf.BindPort;
}

// Shared by the HTTP, HTTPS and TCPMux branches, whose records convert to these two base types.
void Domains(const DomainConf& conf, v1::DomainConfig* out) {
  out->CustomDomains = conf.CustomDomains;
  out->SubDomain = conf.SubDomain;
}

// `Out` is a shared pointer to the concrete record, so the secret fields can be set before the
// return converts it to the general proxy pointer. The STCP, XTCP and SUDP branches use it.
template <class Out>
std::shared_ptr<v1::ProxyConfigurer> Secret(const RoleServerCommonConf& conf, Out out) {
  out->Secretkey = conf.Sk;
  out->AllowUsers = conf.AllowUsers;
  return out;
}

}  // namespace

// Builds a new record and assigns the legacy values field by field, so the legacy defaults replace
// those of the new record. Nothing is validated here; `ParseClientConfig` has done that for the
// configurations it returns.
std::shared_ptr<v1::ClientCommonConfig> Convert_ClientCommonConf_To_v1(
    const ClientCommonConf& conf) {
  auto out = std::make_shared<v1::ClientCommonConfig>();
  out->Auth.Method = conf.AuthenticationMethod;
  // Two legacy switches become entries of one list: with only the heartbeat switch on, the list
  // gains just "HeartBeats", and with both off nothing is added.
  if (conf.AuthenticateHeartBeats) out->Auth.AdditionalScopes.push_back("HeartBeats");
  if (conf.AuthenticateNewWorkConns) out->Auth.AdditionalScopes.push_back("NewWorkConns");
  out->Auth.Token = conf.Token;
  out->Auth.OIDC.ClientID = conf.OidcClientID;
  out->Auth.OIDC.ClientSecret = conf.OidcClientSecret;
  out->Auth.OIDC.Audience = conf.OidcAudience;
  out->Auth.OIDC.Scope = conf.OidcScope;
  out->Auth.OIDC.TokenEndpointURL = conf.OidcTokenEndpointURL;
  // An unset optional must not be dereferenced; the new record then keeps its own map.
  if (conf.OidcAdditionalEndpointParams) {
    out->Auth.OIDC.AdditionalEndpointParams = *conf.OidcAdditionalEndpointParams;
  }
  out->User = conf.User;
  out->ServerAddr = conf.ServerAddr;
  out->ServerPort = conf.ServerPort;
  out->NatHoleSTUNServer = conf.NatHoleSTUNServer;
  out->DNSServer = conf.DNSServer;
  out->LoginFailExit = conf.LoginFailExit;
  out->Start = conf.Start;
  out->Log.To = conf.LogFile;
  out->Log.Level = conf.LogLevel;
  out->Log.MaxDays = conf.LogMaxDays;
  out->Log.DisablePrintColor = conf.DisableLogColor;
  out->WebServer.Addr = conf.AdminAddr;
  out->WebServer.Port = conf.AdminPort;
  out->WebServer.User = conf.AdminUser;
  out->WebServer.Password = conf.AdminPwd;
  out->WebServer.AssetsDir = conf.AssetsDir;
  out->WebServer.PprofEnable = conf.PprofEnable;
  // A reference, so the assignments below write straight into `out`.
  v1::ClientTransportConfig& t = out->Transport;
  t.Protocol = conf.Protocol;
  t.DialServerTimeout = conf.DialServerTimeout;
  t.DialServerKeepAlive = conf.DialServerKeepAlive;
  t.ConnectServerLocalIP = conf.ConnectServerLocalIP;
  t.ProxyURL = conf.HTTPProxy;
  t.PoolCount = conf.PoolCount;
  t.TCPMux = conf.TCPMux;
  t.TCPMuxKeepaliveInterval = conf.TCPMuxKeepaliveInterval;
  t.QUIC.KeepalivePeriod = conf.QUICKeepalivePeriod;
  t.QUIC.MaxIdleTimeout = conf.QUICMaxIdleTimeout;
  t.QUIC.MaxIncomingStreams = conf.QUICMaxIncomingStreams;
  t.HeartbeatInterval = conf.HeartbeatInterval;
  t.HeartbeatTimeout = conf.HeartbeatTimeout;
  t.TLS.Enable = conf.TLSEnable;
  t.TLS.DisableCustomTLSFirstByte = conf.DisableCustomTLSFirstByte;
  t.TLS.CertFile = conf.TLSCertFile;
  t.TLS.KeyFile = conf.TLSKeyFile;
  t.TLS.TrustedCaFile = conf.TLSTrustedCaFile;
  t.TLS.ServerName = conf.TLSServerName;
  out->UDPPacketSize = conf.UDPPacketSize;
  if (conf.Metas) out->Metadatas = *conf.Metas;
  out->IncludeConfigFiles = conf.IncludeConfigFiles;
  return out;
}

// Finds the concrete legacy kind by trying one cast after another, creates the matching current
// record and copies the fields specific to that kind. The fields common to the kinds follow in one
// place at the end. A new kind needs a branch here, otherwise its conversion gives nullptr.
std::shared_ptr<v1::ProxyConfigurer> Convert_ProxyConf_To_v1(const ProxyConf& conf) {
  std::shared_ptr<v1::ProxyConfigurer> out;
  if (auto* c = dynamic_cast<const TCPProxyConf*>(&conf)) {
    auto r = std::make_shared<v1::TCPProxyConfig>();
    r->RemotePort = c->RemotePort;
    out = r;
  } else if (auto* c = dynamic_cast<const UDPProxyConf*>(&conf)) {
    auto r = std::make_shared<v1::UDPProxyConfig>();
    r->RemotePort = c->RemotePort;
    out = r;
  } else if (auto* c = dynamic_cast<const HTTPProxyConf*>(&conf)) {
    auto r = std::make_shared<v1::HTTPProxyConfig>();
    Domains(*c, r.get());
    r->Locations = c->Locations;
    r->HTTPUser = c->HTTPUser;
    r->HTTPPassword = c->HTTPPwd;
    r->HostHeaderRewrite = c->HostHeaderRewrite;
    // `Headers` is optional in the legacy record; when it is unset, the request headers stay as
    // they were created.
    if (c->Headers) r->RequestHeaders.Set = *c->Headers;
    r->RouteByHTTPUser = c->RouteByHTTPUser;
    out = r;
  } else if (auto* c = dynamic_cast<const HTTPSProxyConf*>(&conf)) {
    auto r = std::make_shared<v1::HTTPSProxyConfig>();
    Domains(*c, r.get());
    out = r;
  } else if (auto* c = dynamic_cast<const TCPMuxProxyConf*>(&conf)) {
    auto r = std::make_shared<v1::TCPMuxProxyConfig>();
    Domains(*c, r.get());
    r->HTTPUser = c->HTTPUser;
    r->HTTPPassword = c->HTTPPwd;
    r->RouteByHTTPUser = c->RouteByHTTPUser;
    r->Multiplexer = c->Multiplexer;
    out = r;
  } else if (auto* c = dynamic_cast<const STCPProxyConf*>(&conf)) {
    out = Secret(*c, std::make_shared<v1::STCPProxyConfig>());
  } else if (auto* c = dynamic_cast<const XTCPProxyConf*>(&conf)) {
    out = Secret(*c, std::make_shared<v1::XTCPProxyConfig>());
  } else if (auto* c = dynamic_cast<const SUDPProxyConf*>(&conf)) {
    out = Secret(*c, std::make_shared<v1::SUDPProxyConfig>());
  } else {
    // Leaves before the common step, which would dereference the null `out`. Callers must be ready
    // for a nullptr.
    return nullptr;
  }
  // Done after the branches because it needs the record they create. It also sets the type from
  // the legacy text, for each kind alike.
  Convert_ProxyConf_To_v1_Base(*conf.GetBaseConfig(), out->GetBaseConfig());
  return out;
}

// Works like `Convert_ProxyConf_To_v1`, including the nullptr for an unknown kind. For STCP and
// SUDP the cast only identifies the kind, as the common step copies the rest; XTCP also carries
// its protocol, retry and fallback settings.
std::shared_ptr<v1::VisitorConfigurer> Convert_VisitorConf_To_v1(const VisitorConf& conf) {
  std::shared_ptr<v1::VisitorConfigurer> out;
  if (dynamic_cast<const STCPVisitorConf*>(&conf)) {
    out = std::make_shared<v1::STCPVisitorConfig>();
  } else if (dynamic_cast<const SUDPVisitorConf*>(&conf)) {
    out = std::make_shared<v1::SUDPVisitorConfig>();
  } else if (auto* c = dynamic_cast<const XTCPVisitorConf*>(&conf)) {
    auto r = std::make_shared<v1::XTCPVisitorConfig>();
    r->Protocol = c->Protocol;
    r->KeepTunnelOpen = c->KeepTunnelOpen;
    r->MaxRetriesAnHour = c->MaxRetriesAnHour;
    r->MinRetryInterval = c->MinRetryInterval;
    r->FallbackTo = c->FallbackTo;
    r->FallbackTimeoutMs = c->FallbackTimeoutMs;
    out = r;
  } else {
    return nullptr;
  }
  Convert_VisitorConf_To_v1_Base(*conf.GetBaseConfig(), out->GetBaseConfig());
  return out;
}

}  // namespace qev::config::legacy
