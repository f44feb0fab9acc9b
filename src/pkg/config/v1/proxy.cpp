/*
 * Describes the proxy records to the JSON reader and writer, and copies them to and from the
 * NewProxy message. ProxyBaseConfig handles the settings common to the proxy kinds, while each
 * kind's KindToMsg and KindFromMsg handle what it adds, with helpers for the domain and secret
 * groups that several kinds share. The two directions mirror each other, so a member added to one
 * needs its counterpart in the other. Settings such as the local address, the plugin and the
 * health check have a place in the JSON tables but are not copied into the message.
 */
#include "pkg/config/v1/proxy.h"

namespace qev::config::v1 {

using base::json::Field;
using base::json::kNoFlags;
using base::json::kOmitEmpty;
using base::json::Record;

const Record& JsonRecord(const ProxyTransport*) {
  using R = ProxyTransport;
  // The mode's default works together with MarshalToMsg: Complete turns an empty mode into
  // "client", and that value is then left out of the message.
  static const Record r(
      "v1.ProxyTransport",
      {
          Field::Of<&R::UseEncryption>("useEncryption", kOmitEmpty),
          Field::Of<&R::UseCompression>("useCompression", kOmitEmpty),
          Field::Of<&R::BandwidthLimit>("bandwidthLimit", kOmitEmpty),
          Field::Of<&R::BandwidthLimitMode>("bandwidthLimitMode", kOmitEmpty, "client"),
          Field::Of<&R::ProxyProtocolVersion>("proxyProtocolVersion", kOmitEmpty),
      });
  return r;
}

// The group name has no kOmitEmpty while its key has, so the two are treated differently when
// empty.
const Record& JsonRecord(const LoadBalancerConfig*) {
  static const Record r("v1.LoadBalancerConfig",
                        {
                            Field::Of<&LoadBalancerConfig::Group>("group"),
                            Field::Of<&LoadBalancerConfig::GroupKey>("groupKey", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const HTTPHeader*) {
  static const Record r("v1.HTTPHeader", {
                                             Field::Of<&HTTPHeader::Name>("name"),
                                             Field::Of<&HTTPHeader::Value>("value"),
                                         });
  return r;
}

// The type and the interval are the two fields here without kOmitEmpty. None of the fields has a
// default in this table, so Complete leaves unset numbers as they are.
const Record& JsonRecord(const HealthCheckConfig*) {
  using R = HealthCheckConfig;
  static const Record r("v1.HealthCheckConfig",
                        {
                            Field::Of<&R::Type>("type"),
                            Field::Of<&R::TimeoutSeconds>("timeoutSeconds", kOmitEmpty),
                            Field::Of<&R::MaxFailed>("maxFailed", kOmitEmpty),
                            Field::Of<&R::IntervalSeconds>("intervalSeconds"),
                            Field::Of<&R::Path>("path", kOmitEmpty),
                            Field::Of<&R::HTTPHeaders>("httpHeaders", kOmitEmpty),
                        });
  return r;
}

// The strings are the JSON names and need not follow the member's spelling: SubDomain is read from
// "subdomain", all in lower case.
const Record& JsonRecord(const DomainConfig*) {
  static const Record r("v1.DomainConfig",
                        {
                            Field::Of<&DomainConfig::CustomDomains>("customDomains", kOmitEmpty),
                            Field::Of<&DomainConfig::SubDomain>("subdomain", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const ProxyBackend*) {
  static const Record r("v1.ProxyBackend",
                        {
                            Field::Of<&ProxyBackend::LocalIP>("localIP", kOmitEmpty, "127.0.0.1"),
                            Field::Of<&ProxyBackend::LocalPort>("localPort", kOmitEmpty),
                            Field::Of<&ProxyBackend::Plugin>("plugin", kOmitEmpty),
                        });
  return r;
}

// The backend is inlined, so localIP, localPort and plugin stand beside name and type in the same
// object, whereas transport, loadBalancer and healthCheck are objects of their own.
const Record& JsonRecord(const ProxyBaseConfig*) {
  using R = ProxyBaseConfig;
  static const Record r("v1.ProxyBaseConfig",
                        {
                            Field::Of<&R::Name>("name"),
                            Field::Of<&R::Type>("type"),
                            Field::Of<&R::Enabled>("enabled", kOmitEmpty),
                            Field::Of<&R::Annotations>("annotations", kOmitEmpty),
                            Field::Of<&R::Transport>("transport", kOmitEmpty),
                            Field::Of<&R::Metadatas>("metadatas", kOmitEmpty),
                            Field::Of<&R::LoadBalancer>("loadBalancer", kOmitEmpty),
                            Field::Of<&R::HealthCheck>("healthCheck", kOmitEmpty),
                            Field::InlineBase<R, ProxyBackend>(),
                        });
  return r;
}

// Inlining works through both levels, the base and the backend inside it, so one flat object such
// as {"name": "a", "localPort": 22, "remotePort": 6000} fills members of three records.
const Record& JsonRecord(const TCPProxyConfig*) {
  using R = TCPProxyConfig;
  static const Record r("v1.TCPProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::Of<&R::RemotePort>("remotePort", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const UDPProxyConfig*) {
  using R = UDPProxyConfig;
  static const Record r("v1.UDPProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::Of<&R::RemotePort>("remotePort", kOmitEmpty),
                        });
  return r;
}

// Two bases are inlined into one object here, so a name used in DomainConfig must not also appear
// in ProxyBaseConfig, ProxyBackend or the fields below.
const Record& JsonRecord(const HTTPProxyConfig*) {
  using R = HTTPProxyConfig;
  static const Record r("v1.HTTPProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::InlineBase<R, DomainConfig>(),
                            Field::Of<&R::Locations>("locations", kOmitEmpty),
                            Field::Of<&R::HTTPUser>("httpUser", kOmitEmpty),
                            Field::Of<&R::HTTPPassword>("httpPassword", kOmitEmpty),
                            Field::Of<&R::HostHeaderRewrite>("hostHeaderRewrite", kOmitEmpty),
                            Field::Of<&R::RequestHeaders>("requestHeaders", kOmitEmpty),
                            Field::Of<&R::ResponseHeaders>("responseHeaders", kOmitEmpty),
                            Field::Of<&R::RouteByHTTPUser>("routeByHTTPUser", kOmitEmpty),
                        });
  return r;
}

// This kind adds no field of its own; its table only joins the two bases.
const Record& JsonRecord(const HTTPSProxyConfig*) {
  using R = HTTPSProxyConfig;
  static const Record r("v1.HTTPSProxyConfig", {
                                                   Field::InlineBase<R, ProxyBaseConfig>(),
                                                   Field::InlineBase<R, DomainConfig>(),
                                               });
  return r;
}

const Record& JsonRecord(const TCPMuxProxyConfig*) {
  using R = TCPMuxProxyConfig;
  static const Record r("v1.TCPMuxProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::InlineBase<R, DomainConfig>(),
                            Field::Of<&R::HTTPUser>("httpUser", kOmitEmpty),
                            Field::Of<&R::HTTPPassword>("httpPassword", kOmitEmpty),
                            Field::Of<&R::RouteByHTTPUser>("routeByHTTPUser", kOmitEmpty),
                            Field::Of<&R::Multiplexer>("multiplexer", kOmitEmpty),
                        });
  return r;
}

// The secret has three spellings to keep apart: "secretKey" in JSON, Secretkey in the record and
// Sk in the message.
const Record& JsonRecord(const STCPProxyConfig*) {
  using R = STCPProxyConfig;
  static const Record r("v1.STCPProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::Of<&R::Secretkey>("secretKey", kOmitEmpty),
                            Field::Of<&R::AllowUsers>("allowUsers", kOmitEmpty),
                        });
  return r;
}

// Has the fields of STCPProxyConfig plus natTraversal, which stays in the configuration: KindToMsg
// does not copy it.
const Record& JsonRecord(const XTCPProxyConfig*) {
  using R = XTCPProxyConfig;
  static const Record r("v1.XTCPProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::Of<&R::Secretkey>("secretKey", kOmitEmpty),
                            Field::Of<&R::AllowUsers>("allowUsers", kOmitEmpty),
                            Field::Of<&R::NatTraversal>("natTraversal", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const SUDPProxyConfig*) {
  using R = SUDPProxyConfig;
  static const Record r("v1.SUDPProxyConfig",
                        {
                            Field::InlineBase<R, ProxyBaseConfig>(),
                            Field::Of<&R::Secretkey>("secretKey", kOmitEmpty),
                            Field::Of<&R::AllowUsers>("allowUsers", kOmitEmpty),
                        });
  return r;
}

// The table is chosen by the static type of *this, so this is the table of ProxyBaseConfig even
// when the object is, say, a TCPProxyConfig. That reaches the backend and transport defaults, but
// a default added to a kind's own table would not be filled by this call.
void ProxyBaseConfig::Complete() {
  internal::FillDefaults(*this);
  // FillDefaults stops at typed records, so the plugin's defaults need this separate step. It does
  // nothing when no plugin is configured.
  Plugin.Complete();
}

// Copies the common settings only. Enabled, HealthCheck, the backend members and
// Transport.ProxyProtocolVersion are not put into the message.
void ProxyBaseConfig::MarshalToMsg(msg::NewProxy* m) const {
  m->ProxyName = Name;
  m->ProxyType = Type;
  m->UseEncryption = Transport.UseEncryption;
  m->UseCompression = Transport.UseCompression;
  // The limit travels as text and is parsed again by UnmarshalFromMsg.
  m->BandwidthLimit = Transport.BandwidthLimit.String();
  // "client" is what the relay server assumes, so it is not sent.
  if (Transport.BandwidthLimitMode != "client") {
    // With "client" the message member is not touched at all, so m should arrive with an empty
    // mode. Any other value is copied, for example "server", and also the empty string of a record
    // that was not completed.
    m->BandwidthLimitMode = Transport.BandwidthLimitMode;
  }
  m->Group = LoadBalancer.Group;
  m->GroupKey = LoadBalancer.GroupKey;
  m->Metas = Metadatas;
  m->Annotations = Annotations;
}

// Overwrites the members the message carries and leaves the others alone, so a record filled this
// way keeps its own backend, plugin and health check.
void ProxyBaseConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  Name = m.ProxyName;
  Type = m.ProxyType;
  Transport.UseEncryption = m.UseEncryption;
  Transport.UseCompression = m.UseCompression;
  // An empty text means that no limit was sent, so the record's current limit is kept and nothing
  // is parsed.
  if (!m.BandwidthLimit.empty()) {
    Transport.BandwidthLimit = types::NewBandwidthQuantity(m.BandwidthLimit).first;
  }
  // The counterpart of the omitted "client": a message without a mode leaves the record's mode as
  // it is. On a new record that is the empty string, which a later Complete turns into "client".
  if (!m.BandwidthLimitMode.empty()) Transport.BandwidthLimitMode = m.BandwidthLimitMode;
  LoadBalancer.Group = m.Group;
  LoadBalancer.GroupKey = m.GroupKey;
  // Both maps are replaced as a whole; earlier entries are not merged with those of the message.
  Metadatas = m.Metas;
  Annotations = m.Annotations;
}

// The remote port is the one setting this kind adds to the common ones, and UDP uses the same
// message member for its own.
void TCPProxyConfig::KindToMsg(msg::NewProxy* m) const {
  m->RemotePort = RemotePort;
}
void TCPProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  RemotePort = m.RemotePort;
}
void UDPProxyConfig::KindToMsg(msg::NewProxy* m) const {
  m->RemotePort = RemotePort;
}
void UDPProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  RemotePort = m.RemotePort;
}

namespace {

// Takes the DomainConfig base by reference, so the HTTP, HTTPS and TCPMux records can pass *this
// without copying the record.
void DomainToMsg(const DomainConfig& d, msg::NewProxy* m) {
  m->CustomDomains = d.CustomDomains;
  m->SubDomain = d.SubDomain;
}
void DomainFromMsg(DomainConfig& d, const msg::NewProxy& m) {
  d.CustomDomains = m.CustomDomains;
  d.SubDomain = m.SubDomain;
}

}  // namespace

// Several message members are named differently from the record's: HTTPPassword goes to HTTPPwd
// and RequestHeaders to Headers. Of both header operations only the Set part is sent.
void HTTPProxyConfig::KindToMsg(msg::NewProxy* m) const {
  DomainToMsg(*this, m);
  m->Locations = Locations;
  m->HostHeaderRewrite = HostHeaderRewrite;
  m->HTTPUser = HTTPUser;
  m->HTTPPwd = HTTPPassword;
  m->Headers = RequestHeaders.Set;
  m->ResponseHeaders = ResponseHeaders.Set;
  m->RouteByHTTPUser = RouteByHTTPUser;
}

// Only the Set part of each header operation is assigned, so whatever else the record's
// RequestHeaders and ResponseHeaders hold stays unchanged.
void HTTPProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  DomainFromMsg(*this, m);
  Locations = m.Locations;
  HostHeaderRewrite = m.HostHeaderRewrite;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RequestHeaders.Set = m.Headers;
  ResponseHeaders.Set = m.ResponseHeaders;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

void HTTPSProxyConfig::KindToMsg(msg::NewProxy* m) const {
  DomainToMsg(*this, m);
}
void HTTPSProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  DomainFromMsg(*this, m);
}

// Uses the same message members for user, password and routing as the HTTP kind, so the proxy type
// in the message is needed to tell how they are meant.
void TCPMuxProxyConfig::KindToMsg(msg::NewProxy* m) const {
  DomainToMsg(*this, m);
  m->HTTPUser = HTTPUser;
  m->HTTPPwd = HTTPPassword;
  m->RouteByHTTPUser = RouteByHTTPUser;
  m->Multiplexer = Multiplexer;
}

void TCPMuxProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  DomainFromMsg(*this, m);
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RouteByHTTPUser = m.RouteByHTTPUser;
  Multiplexer = m.Multiplexer;
}

namespace {

// The helper is a template because it relies on member names alone: a record fits if it has
// Secretkey and AllowUsers, and the three secret kinds need no common base for them.
template <class R>
void SecretToMsg(const R& r, msg::NewProxy* m) {
  m->Sk = r.Secretkey;
  m->AllowUsers = r.AllowUsers;
}
template <class R>
void SecretFromMsg(R& r, const msg::NewProxy& m) {
  r.Secretkey = m.Sk;
  r.AllowUsers = m.AllowUsers;
}

}  // namespace

void STCPProxyConfig::KindToMsg(msg::NewProxy* m) const {
  SecretToMsg(*this, m);
}
void STCPProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  SecretFromMsg(*this, m);
}
// NatTraversal is left out in both directions, so a record rebuilt from a message keeps the value
// it had before.
void XTCPProxyConfig::KindToMsg(msg::NewProxy* m) const {
  SecretToMsg(*this, m);
}
void XTCPProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  SecretFromMsg(*this, m);
}
void SUDPProxyConfig::KindToMsg(msg::NewProxy* m) const {
  SecretToMsg(*this, m);
}
void SUDPProxyConfig::KindFromMsg(const msg::NewProxy& m) {
  SecretFromMsg(*this, m);
}

// Creates the record for a proxy type name by the same table lookup as the plugin kinds, which
// gives nullptr for a name without a row. Callers must therefore check the result before using it.
std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type) {
  using internal::MakeKind;
  // The table is built on the first call and reused by later ones. A new proxy kind can be created
  // by name only once it has a row here.
  static const internal::KindTable<ProxyConfigurer> kinds = {
      {ProxyTypeTCP, &MakeKind<TCPProxyConfig, ProxyConfigurer>},
      {ProxyTypeUDP, &MakeKind<UDPProxyConfig, ProxyConfigurer>},
      {ProxyTypeHTTP, &MakeKind<HTTPProxyConfig, ProxyConfigurer>},
      {ProxyTypeHTTPS, &MakeKind<HTTPSProxyConfig, ProxyConfigurer>},
      {ProxyTypeTCPMUX, &MakeKind<TCPMuxProxyConfig, ProxyConfigurer>},
      {ProxyTypeSTCP, &MakeKind<STCPProxyConfig, ProxyConfigurer>},
      {ProxyTypeXTCP, &MakeKind<XTCPProxyConfig, ProxyConfigurer>},
      {ProxyTypeSUDP, &MakeKind<SUDPProxyConfig, ProxyConfigurer>},
  };
  return internal::NewKind(kinds, type);
}

}  // namespace qev::config::v1
