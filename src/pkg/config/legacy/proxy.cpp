// Proxy and visitor sections read into their legacy records.
#include <functional>

#include "base/format.h"
#include "pkg/config/legacy/bind.h"
#include "pkg/config/legacy/legacy.h"
#include "pkg/config/v1/plugin.h"

namespace qev::config::legacy {
namespace {

namespace ini = platform::ini;
using internal::Bindings;

// Maps each ini key to the BaseProxyConf member it fills. Keys that need more than a plain copy
// are left out on purpose: ReadBase handles bandwidth_limit, whose text can fail to parse, and the
// open-ended meta_ and plugin_ families. A new plain base key needs just a row here, and each
// proxy kind then picks it up through ReadBase.
const Bindings<BaseProxyConf>& BaseBindings() {
  using B = BaseProxyConf;
  // Built once, on the first call, and kept for the life of the program, so the reference handed
  // back stays valid. Initialization of a function-local static is thread-safe.
  static const Bindings<B> bindings = {
      {"type", &B::ProxyType},
      {"use_encryption", &B::UseEncryption},
      {"use_compression", &B::UseCompression},
      {"group", &B::Group},
      {"group_key", &B::GroupKey},
      {"proxy_protocol_version", &B::ProxyProtocolVersion},
      {"bandwidth_limit_mode", &B::BandwidthLimitMode},
      {"local_ip", &B::LocalIP},
      {"local_port", &B::LocalPort},
      {"plugin", &B::Plugin},
      {"health_check_type", &B::HealthCheckType},
      {"health_check_timeout_s", &B::HealthCheckTimeoutS},
      {"health_check_max_failed", &B::HealthCheckMaxFailed},
      {"health_check_interval_s", &B::HealthCheckIntervalS},
      {"health_check_url", &B::HealthCheckURL},
  };
  return bindings;
}

// Shared by the HTTP, HTTPS and TCPMux records, which pass themselves as DomainConf. Keeping the
// rows here means the three kinds accept the same domain keys.
const Bindings<DomainConf>& DomainBindings() {
  static const Bindings<DomainConf> bindings = {
      {"custom_domains", &DomainConf::CustomDomains},
      {"subdomain", &DomainConf::SubDomain},
  };
  return bindings;
}

// Shared by the STCP, XTCP and SUDP proxies. Visitors have role and sk as well, but bind them to
// their own members in VisitorBindings, so a change to those keys has to be made in both tables.
const Bindings<RoleServerCommonConf>& RoleBindings() {
  using R = RoleServerCommonConf;
  static const Bindings<R> bindings = {
      {"role", &R::Role},
      {"sk", &R::Sk},
      {"allow_users", &R::AllowUsers},
  };
  return bindings;
}

// Applied by ReadVisitorBase for the three visitor kinds. Of the two bind keys, only bind_addr
// gets a default afterwards; bind_port keeps whatever Apply leaves.
const Bindings<BaseVisitorConf>& VisitorBindings() {
  using V = BaseVisitorConf;
  static const Bindings<V> bindings = {
      {"type", &V::ProxyType},
      {"use_encryption", &V::UseEncryption},
      {"use_compression", &V::UseCompression},
      {"role", &V::Role},
      {"sk", &V::Sk},
      {"server_user", &V::ServerUser},
      {"server_name", &V::ServerName},
      {"bind_addr", &V::BindAddr},
      {"bind_port", &V::BindPort},
  };
  return bindings;
}

// preUnmarshalFromIni and decorate: the base part, its name, maps and bandwidth limit.
base::Error ReadBase(std::string_view name, const ini::Section& section, BaseProxyConf* base) {
  BaseBindings().Apply(section, base);
  // Repeats the default of NewProxyConfFromIni. That function picks the record class from its
  // local copy of the type, while the section still has no type, so without this line a section
  // lacking the key would give a TCPProxyConf with an empty ProxyType.
  if (base->ProxyType.empty()) base->ProxyType = "tcp";
  base->ProxyName = std::string(name);
  base->Metas = GetMapWithoutPrefix(section, "meta_");
  // An absent key leaves BandwidthLimit as it was constructed; a key that is present must parse,
  // or the whole proxy is refused.
  if (const std::string* limit = section.Find("bandwidth_limit")) {
    auto [quantity, err] = types::NewBandwidthQuantity(*limit);
    if (err) return err;
    base->BandwidthLimit = std::move(quantity);
  }
  // The options object is created just to learn whether the plugin name is known, and is dropped
  // at once. An empty Plugin means no plugin and skips the check. This has to follow Apply, which
  // fills Plugin.
  if (!base->Plugin.empty() && v1::NewClientPluginOptionsByType(base->Plugin) == nullptr) {
    return base::Errorf("unknown plugin type: %s", base->Plugin);
  }
  // Collected even when no plugin is named, as the check above does not gate it. An early return
  // leaves the record half filled; NewProxyConfFromIni then returns null in its place.
  base->PluginParams = GetMapByPrefix(section, "plugin_");
  return {};
}

// Unlike ReadBase this cannot fail and sets no default type, because NewVisitorConfFromIni has
// already refused a section without one.
void ReadVisitorBase(std::string_view name, const ini::Section& section, BaseVisitorConf* base) {
  VisitorBindings().Apply(section, base);
  base->ProxyName = std::string(name);
  // Without an address the visitor listens on loopback, so it is reachable from the same machine
  // only.
  if (base->BindAddr.empty()) base->BindAddr = "127.0.0.1";
}

// Gives the factory tables a plain function for each record class. std::function converts the
// returned shared_ptr<T> to a pointer to the base interface, which is why one map can hold all the
// kinds.
template <class T>
std::shared_ptr<T> Make() {
  return std::make_shared<T>();
}

}  // namespace

// The pattern the proxy kinds follow: the base part first, leaving at once on its error, then the
// tables for this kind. The unnamed first parameter is the section prefix, which is not used here.
base::Error TCPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                           const ini::Section& section) {
  static const Bindings<TCPProxyConf> own = {{"remote_port", &TCPProxyConf::RemotePort}};
  if (base::Error err = ReadBase(name, section, this)) return err;
  own.Apply(section, this);
  return {};
}

base::Error UDPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                           const ini::Section& section) {
  static const Bindings<UDPProxyConf> own = {{"remote_port", &UDPProxyConf::RemotePort}};
  if (base::Error err = ReadBase(name, section, this)) return err;
  own.Apply(section, this);
  return {};
}

// Reads in four steps: base, domains, the HTTP keys, then the headers. The headers come from a
// prefix scan because their names are chosen by the user and cannot be listed in a table.
base::Error HTTPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                            const ini::Section& section) {
  using H = HTTPProxyConf;
  static const Bindings<H> own = {
      {"locations", &H::Locations},
      {"http_user", &H::HTTPUser},
      {"http_pwd", &H::HTTPPwd},
      {"host_header_rewrite", &H::HostHeaderRewrite},
      {"route_by_http_user", &H::RouteByHTTPUser},
  };
  if (base::Error err = ReadBase(name, section, this)) return err;
  DomainBindings().Apply(section, this);
  own.Apply(section, this);
  Headers = GetMapWithoutPrefix(section, "header_");
  return {};
}

// Has no table of its own: beyond the base keys, just the domain keys are read, so http_user or
// locations in an https section is not bound to anything here.
base::Error HTTPSProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                             const ini::Section& section) {
  if (base::Error err = ReadBase(name, section, this)) return err;
  DomainBindings().Apply(section, this);
  return {};
}

// Takes the same user, password and routing keys as HTTP but binds them to its own members, and
// adds multiplexer. It reads no locations or header_ keys.
base::Error TCPMuxProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const ini::Section& section) {
  using M = TCPMuxProxyConf;
  static const Bindings<M> own = {
      {"http_user", &M::HTTPUser},
      {"http_pwd", &M::HTTPPwd},
      {"route_by_http_user", &M::RouteByHTTPUser},
      {"multiplexer", &M::Multiplexer},
  };
  if (base::Error err = ReadBase(name, section, this)) return err;
  DomainBindings().Apply(section, this);
  own.Apply(section, this);
  return {};
}

base::Error STCPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                            const ini::Section& section) {
  if (base::Error err = ReadBase(name, section, this)) return err;
  RoleBindings().Apply(section, this);
  return {};
}

base::Error XTCPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                            const ini::Section& section) {
  if (base::Error err = ReadBase(name, section, this)) return err;
  RoleBindings().Apply(section, this);
  return {};
}

base::Error SUDPProxyConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                            const ini::Section& section) {
  if (base::Error err = ReadBase(name, section, this)) return err;
  RoleBindings().Apply(section, this);
  return {};
}

// Adds no keys to the visitor base, and as that step cannot fail the result is always success.
base::Error STCPVisitorConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const ini::Section& section) {
  ReadVisitorBase(name, section, this);
  return {};
}

base::Error SUDPVisitorConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const ini::Section& section) {
  ReadVisitorBase(name, section, this);
  return {};
}

base::Error XTCPVisitorConf::UnmarshalFromIni(std::string_view, std::string_view name,
                                              const ini::Section& section) {
  using X = XTCPVisitorConf;
  static const Bindings<X> own = {
      {"protocol", &X::Protocol},
      {"keep_tunnel_open", &X::KeepTunnelOpen},
      {"max_retries_an_hour", &X::MaxRetriesAnHour},
      {"min_retry_interval", &X::MinRetryInterval},
      {"fallback_to", &X::FallbackTo},
      {"fallback_timeout_ms", &X::FallbackTimeoutMs},
  };
  ReadVisitorBase(name, section, this);
  own.Apply(section, this);
  // Defaults must come after Apply, since they look at what the section supplied.
  if (Protocol.empty()) Protocol = "quic";
  // Zero and negative numbers count as unset: max_retries_an_hour = 0 or -1 gives 8, while 3 stays
  // 3. So zero cannot be used to turn retries off. The same test guards the next two values, which
  // fall back to 90 and 1000.
  if (MaxRetriesAnHour <= 0) MaxRetriesAnHour = 8;
  if (MinRetryInterval <= 0) MinRetryInterval = 90;
  if (FallbackTimeoutMs <= 0) FallbackTimeoutMs = 1000;
  return {};
}

// Returns a new, unfilled record on each call, or null for an unknown type. Matching is exact and
// case-sensitive, and an empty type is unknown here; callers apply the tcp default first. The
// string_view keys point at literals, so they never dangle.
std::shared_ptr<ProxyConf> NewConfByType(std::string_view type) {
  static const std::map<std::string_view, std::function<std::shared_ptr<ProxyConf>()>> kinds = {
      {"tcp", Make<TCPProxyConf>},       {"udp", Make<UDPProxyConf>},
      {"tcpmux", Make<TCPMuxProxyConf>}, {"http", Make<HTTPProxyConf>},
      {"https", Make<HTTPSProxyConf>},   {"stcp", Make<STCPProxyConf>},
      {"xtcp", Make<XTCPProxyConf>},     {"sudp", Make<SUDPProxyConf>},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? nullptr : it->second();
}

// Just three types have a visitor side; a type such as "tcp" gives null here although
// NewConfByType knows it.
std::shared_ptr<VisitorConf> DefaultVisitorConf(std::string_view type) {
  static const std::map<std::string_view, std::function<std::shared_ptr<VisitorConf>()>> kinds = {
      {"stcp", Make<STCPVisitorConf>},
      {"xtcp", Make<XTCPVisitorConf>},
      {"sudp", Make<SUDPVisitorConf>},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? nullptr : it->second();
}

// Picks the class by type, then lets the virtual UnmarshalFromIni fill it. The result holds either
// a record or an error, never both: a failed read drops the partly filled record.
std::pair<std::shared_ptr<ProxyConf>, base::Error> NewProxyConfFromIni(
    std::string_view prefix, std::string_view name, const ini::Section& section) {
  std::string type = section.Value("type");
  if (type.empty()) type = "tcp";
  std::shared_ptr<ProxyConf> conf = NewConfByType(type);
  if (conf == nullptr) return {nullptr, base::Errorf("invalid type [%s]", type)};
  if (base::Error err = conf->UnmarshalFromIni(prefix, name, section)) return {nullptr, err};
  return {conf, {}};
}

std::pair<std::shared_ptr<VisitorConf>, base::Error> NewVisitorConfFromIni(
    std::string_view prefix, std::string_view name, const ini::Section& section) {
  std::string type = section.Value("type");
  // Visitors have no default type, in contrast to proxies, where a missing type means tcp.
  if (type.empty()) return {nullptr, base::NewError("type shouldn't be empty")};
  std::shared_ptr<VisitorConf> conf = DefaultVisitorConf(type);
  // The null test must stand first, as the second operand calls through the pointer. Both failures
  // give the same message, so the cause reported by UnmarshalFromIni is not passed on.
  if (conf == nullptr || conf->UnmarshalFromIni(prefix, name, section)) {
    return {nullptr, base::Errorf("type [%s] error", type)};
  }
  return {conf, {}};
}

}  // namespace qev::config::legacy
