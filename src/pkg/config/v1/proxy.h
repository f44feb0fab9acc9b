// Proxy records: the eight kinds of proxy (tcp, udp, http, https, tcpmux, stcp, xtcp, sudp), the
// base record each of them starts with, and their mapping to the `NewProxy` registration
// message.
//
// A proxy record is a plain value (see common.h: copies are deep, `==` compares every field) that
// implements `ProxyConfigurer`; records are used through `std::shared_ptr<ProxyConfigurer>` and
// are only read once they are completed and handed to a configuration source. `Clone` gives a
// record that shares nothing changeable with the original. Concurrent reads are safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "pkg/config/types/types.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/defaults.h"
#include "pkg/config/v1/plugin.h"
#include "pkg/config/v1/record_of.h"
#include "pkg/msg/msg.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1 {

inline constexpr std::string_view ProxyTypeTCP = "tcp";
inline constexpr std::string_view ProxyTypeUDP = "udp";
inline constexpr std::string_view ProxyTypeHTTP = "http";
inline constexpr std::string_view ProxyTypeHTTPS = "https";
inline constexpr std::string_view ProxyTypeTCPMUX = "tcpmux";
inline constexpr std::string_view ProxyTypeSTCP = "stcp";
inline constexpr std::string_view ProxyTypeXTCP = "xtcp";
inline constexpr std::string_view ProxyTypeSUDP = "sudp";

// How the work connections of a proxy are treated.
struct ProxyTransport {
  bool UseEncryption = false;  // with the token-derived key
  bool UseCompression = false;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;    // "client" (default) or "server"
  std::string ProxyProtocolVersion;  // "v1", "v2" or empty for no PROXY protocol header
  bool operator==(const ProxyTransport&) const = default;
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;
  bool operator==(const LoadBalancerConfig&) const = default;
};

struct HTTPHeader {
  std::string Name;
  std::string Value;
  bool operator==(const HTTPHeader&) const = default;
};

// A health check of the local service; no defaults here (the health monitor supplies them).
struct HealthCheckConfig {
  std::string Type;  // "tcp", "http", or empty for none
  int64_t TimeoutSeconds = 0;
  int64_t MaxFailed = 0;
  int64_t IntervalSeconds = 0;
  std::string Path;  // request path of an "http" check
  std::vector<HTTPHeader> HTTPHeaders;
  HealthCheckConfig Clone() const { return *this; }
  bool operator==(const HealthCheckConfig&) const = default;
};

// Domain names of http, https and tcpmux proxies.
struct DomainConfig {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;  // key "subdomain"
  DomainConfig Clone() const { return *this; }
  bool operator==(const DomainConfig&) const = default;
};

// Where work connections go: the local service, or a plugin in its place.
struct ProxyBackend {
  std::string LocalIP;  // default "127.0.0.1"
  int64_t LocalPort = 0;
  TypedClientPluginOptions Plugin;
  ProxyBackend Clone() const { return *this; }
  bool operator==(const ProxyBackend&) const = default;
};

struct ProxyBaseConfig : ProxyBackend {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;  // absent counts as enabled
  StringMap Annotations;
  ProxyTransport Transport;
  StringMap Metadatas;
  LoadBalancerConfig LoadBalancer;
  HealthCheckConfig HealthCheck;

  ProxyBaseConfig Clone() const { return *this; }
  // Fills localIP and the bandwidth limit mode, and completes the plugin's options.
  void Complete();
  ProxyBaseConfig* GetBaseConfig() { return this; }
  // The base fields into the message; fields without a counterpart here are left as they are,
  // and the mode "client" is not written.
  void MarshalToMsg(msg::NewProxy* m) const;
  // The base fields from the message; an empty bandwidth limit or mode keeps the record's, a
  // limit that does not parse leaves no limit.
  void UnmarshalFromMsg(const msg::NewProxy& m);
  bool operator==(const ProxyBaseConfig&) const = default;
};

class ProxyConfigurer {
 public:
  virtual ~ProxyConfigurer() = default;
  virtual std::shared_ptr<ProxyConfigurer> Clone() const = 0;
  virtual void Complete() = 0;
  virtual ProxyBaseConfig* GetBaseConfig() = 0;
  virtual const ProxyBaseConfig* GetBaseConfig() const = 0;
  virtual void MarshalToMsg(msg::NewProxy* m) const = 0;
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
  // Same kind and equal content.
  virtual bool Equals(const ProxyConfigurer& other) const = 0;
  // The record as one flat JSON object.
  virtual base::Error WriteJSON(std::string* out) const = 0;
  // Reads a JSON object into the record; `strict` rejects members without a field.
  virtual base::Error ReadJSON(std::string_view data, bool strict) = 0;
};

namespace internal {

// The `ProxyConfigurer` operations of the proxy record `Self`, which gives `KindToMsg` and
// `KindFromMsg` for the message fields of its kind.
template <class Self>
class ProxyConfigOf : public RecordOf<Self, ProxyConfigurer>, public ProxyBaseConfig {
 public:
  void Complete() override { ProxyBaseConfig::Complete(); }
  ProxyBaseConfig* GetBaseConfig() override { return this; }
  const ProxyBaseConfig* GetBaseConfig() const override { return this; }
  void MarshalToMsg(msg::NewProxy* m) const override {
    ProxyBaseConfig::MarshalToMsg(m);
    this->self().KindToMsg(m);
  }
  void UnmarshalFromMsg(const msg::NewProxy& m) override {
    ProxyBaseConfig::UnmarshalFromMsg(m);
    static_cast<Self&>(*this).KindFromMsg(m);
  }
  // Compares the base fields; the record compares its own.
  bool operator==(const ProxyConfigOf& other) const {
    return static_cast<const ProxyBaseConfig&>(*this) == other;
  }
  using RecordOf<Self, ProxyConfigurer>::Clone;  // not ProxyBaseConfig's
};

}  // namespace internal

struct TCPProxyConfig final : internal::ProxyConfigOf<TCPProxyConfig> {
  int64_t RemotePort = 0;  // public port at the relay server
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const TCPProxyConfig&) const = default;
};

struct UDPProxyConfig final : internal::ProxyConfigOf<UDPProxyConfig> {
  int64_t RemotePort = 0;
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const UDPProxyConfig&) const = default;
};

struct HTTPProxyConfig final : internal::ProxyConfigOf<HTTPProxyConfig>, DomainConfig {
  using internal::ProxyConfigOf<HTTPProxyConfig>::Clone;  // not DomainConfig's
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  HeaderOperations ResponseHeaders;
  std::string RouteByHTTPUser;
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const HTTPProxyConfig&) const = default;
};

struct HTTPSProxyConfig final : internal::ProxyConfigOf<HTTPSProxyConfig>, DomainConfig {
  using internal::ProxyConfigOf<HTTPSProxyConfig>::Clone;  // not DomainConfig's
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const HTTPSProxyConfig&) const = default;
};

struct TCPMuxProxyConfig final : internal::ProxyConfigOf<TCPMuxProxyConfig>, DomainConfig {
  using internal::ProxyConfigOf<TCPMuxProxyConfig>::Clone;  // not DomainConfig's
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string RouteByHTTPUser;
  std::string Multiplexer;  // "httpconnect"
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const TCPMuxProxyConfig&) const = default;
};

struct STCPProxyConfig final : internal::ProxyConfigOf<STCPProxyConfig> {
  std::string Secretkey;  // shared with the proxy's visitors; key "secretKey"
  std::vector<std::string> AllowUsers;
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const STCPProxyConfig&) const = default;
};

struct XTCPProxyConfig final : internal::ProxyConfigOf<XTCPProxyConfig> {
  std::string Secretkey;  // also keys hole punching and the peer-to-peer tunnels
  std::vector<std::string> AllowUsers;
  std::optional<NatTraversalConfig> NatTraversal;
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const XTCPProxyConfig&) const = default;
};

struct SUDPProxyConfig final : internal::ProxyConfigOf<SUDPProxyConfig> {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;
  void KindToMsg(msg::NewProxy* m) const;
  void KindFromMsg(const msg::NewProxy& m);
  bool operator==(const SUDPProxyConfig&) const = default;
};

// A new empty record of the kind named `type` (exact name) with its `type` set; nullptr for a
// name that is not a proxy kind.
std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type);

const base::json::Record& JsonRecord(const ProxyTransport*);
const base::json::Record& JsonRecord(const LoadBalancerConfig*);
const base::json::Record& JsonRecord(const HTTPHeader*);
const base::json::Record& JsonRecord(const HealthCheckConfig*);
const base::json::Record& JsonRecord(const DomainConfig*);
const base::json::Record& JsonRecord(const ProxyBackend*);
const base::json::Record& JsonRecord(const ProxyBaseConfig*);
const base::json::Record& JsonRecord(const TCPProxyConfig*);
const base::json::Record& JsonRecord(const UDPProxyConfig*);
const base::json::Record& JsonRecord(const HTTPProxyConfig*);
const base::json::Record& JsonRecord(const HTTPSProxyConfig*);
const base::json::Record& JsonRecord(const TCPMuxProxyConfig*);
const base::json::Record& JsonRecord(const STCPProxyConfig*);
const base::json::Record& JsonRecord(const XTCPProxyConfig*);
const base::json::Record& JsonRecord(const SUDPProxyConfig*);

}  // namespace qev::config::v1
