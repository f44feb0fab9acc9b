// The client-wide settings of the tunnel client (`ClientCommonConfig`) and the records nested in
// them, with the defaults that `Complete` fills.
//
// Every record here is a plain value: copying one copies everything it holds, `==` compares every
// field (an absent list or map and an empty one are the same), and its JSON table (the
// `JsonRecord` functions, read and written through util/jsonx) lists each field once, with its
// key, its omit rule and its default. `Complete` fills a field only when it is empty text, 0 or an
// absent optional value, so completing twice changes nothing; only optional booleans keep an
// explicit false against a default of true.
//
// Records are completed before the client starts and only read afterwards; concurrent reads are
// safe, a record must not be changed while another task reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "pkg/config/v1/value_source.h"

namespace qev::config::v1 {

using StringMap = std::map<std::string, std::string>;

// The STUN server that xtcp proxies and visitors ask for their public address when none is set.
inline constexpr std::string_view kDefaultNatHoleSTUNServer = "stun.cloudflare.com:3478";

struct APIMetadata {
  std::string Version;  // configuration format version; stored, not interpreted
  bool operator==(const APIMetadata&) const = default;
};

// Client-credentials settings of method "oidc", or a source of the access token itself.
struct AuthOIDCClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  StringMap AdditionalEndpointParams;
  std::string TrustedCaFile;
  bool InsecureSkipVerify = false;
  std::string ProxyURL;
  std::optional<ValueSource> TokenSource;
  bool operator==(const AuthOIDCClientConfig&) const = default;
};

struct AuthClientConfig {
  std::string Method;                         // "token" or "oidc"; default "token"
  std::vector<std::string> AdditionalScopes;  // "HeartBeats", "NewWorkConns"
  std::string Token;
  std::optional<ValueSource> TokenSource;  // method "token": read in place of `Token`
  AuthOIDCClientConfig OIDC;
  base::Error Complete();  // never fails
  bool operator==(const AuthClientConfig&) const = default;
};

struct LogConfig {
  std::string To;       // default "console"
  std::string Level;    // default "info"
  int64_t MaxDays = 0;  // default 3
  bool DisablePrintColor = false;
  void Complete();
  bool operator==(const LogConfig&) const = default;
};

struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  bool UseSystemCa = false;
  std::string ServerName;
  bool operator==(const TLSConfig&) const = default;
};

// The admin HTTP server; port 0 keeps it off.
struct WebServerConfig {
  std::string Addr;  // default "127.0.0.1"
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string AssetsDir;
  bool PprofEnable = false;
  std::optional<TLSConfig> TLS;  // present: serve HTTPS
  void Complete();
  bool operator==(const WebServerConfig&) const = default;
};

// The metrics HTTP server; port 0 keeps it off.
struct MetricsServerConfig {
  std::string Addr;  // default "127.0.0.1"
  int64_t Port = 0;
  std::string User;
  std::string Password;
  bool PprofEnable = false;
  std::optional<TLSConfig> TLS;
  void Complete();
  bool operator==(const MetricsServerConfig&) const = default;
};

struct QUICOptions {
  int64_t KeepalivePeriod = 0;     // seconds; default 10
  int64_t MaxIdleTimeout = 0;      // seconds; default 30
  int64_t MaxIncomingStreams = 0;  // default 100000
  void Complete();
  bool operator==(const QUICOptions&) const = default;
};

// TLS to the relay server; the fields of TLSConfig sit directly inside it.
struct TLSClientConfig : TLSConfig {
  std::optional<bool> Enable;                     // default true
  std::optional<bool> DisableCustomTLSFirstByte;  // default true: no marker byte
  void Complete();
  bool operator==(const TLSClientConfig&) const = default;
};

struct ClientTransportConfig {
  std::string Protocol;             // "tcp" (default), "kcp", "quic", "websocket", "wss"
  std::string WireProtocol;         // "v1" (default) or "v2"
  int64_t DialServerTimeout = 0;    // seconds; default 10
  int64_t DialServerKeepAlive = 0;  // seconds; default 7200
  std::string ConnectServerLocalIP;
  std::string ProxyURL;   // default: the environment variable "http_proxy", read on every Complete
  int64_t PoolCount = 0;  // default 1
  std::optional<bool> TCPMux;           // default true
  int64_t TCPMuxKeepaliveInterval = 0;  // seconds; default 30
  QUICOptions QUIC;
  int64_t HeartbeatInterval = 0;  // seconds; default -1 with the multiplexer, else 30
  int64_t HeartbeatTimeout = 0;   // seconds; default -1 with the multiplexer, else 90
  TLSClientConfig TLS;
  void Complete();
  bool operator==(const ClientTransportConfig&) const = default;
};

struct VirtualNetConfig {
  std::string Address;  // non-empty: the client needs the virtual network
  bool operator==(const VirtualNetConfig&) const = default;
};

struct StoreConfig {
  std::string Path;
  bool IsEnabled() const { return !Path.empty(); }
  bool operator==(const StoreConfig&) const = default;
};

// Hole-punching option of xtcp proxies and visitors.
struct NatTraversalConfig {
  bool DisableAssistedAddrs = false;
  bool operator==(const NatTraversalConfig&) const = default;
};
// A separate copy of `config`, absent for absent.
std::optional<NatTraversalConfig> Clone(const std::optional<NatTraversalConfig>& config);

// Headers to set, by name.
struct HeaderOperations {
  StringMap Set;
  HeaderOperations Clone() const { return *this; }
  bool operator==(const HeaderOperations&) const = default;
};

struct ClientCommonConfig : APIMetadata {
  AuthClientConfig Auth;
  std::string User;  // with a point, the prefix of every proxy and visitor name sent
  std::string ClientID;
  std::string ServerAddr;         // default "0.0.0.0"
  int64_t ServerPort = 0;         // default 7000
  std::string NatHoleSTUNServer;  // host:port; default kDefaultNatHoleSTUNServer
  std::string DNSServer;
  std::optional<bool> LoginFailExit;  // default true
  std::vector<std::string> Start;     // names to run; empty: all
  LogConfig Log;
  WebServerConfig WebServer;
  MetricsServerConfig MetricsServer;
  ClientTransportConfig Transport;
  VirtualNetConfig VirtualNet;
  std::map<std::string, bool> FeatureGates;
  int64_t UDPPacketSize = 0;  // default 1500
  StringMap Metadatas;
  std::vector<std::string> IncludeConfigFiles;  // key "includes"
  StoreConfig Store;

  // Fills the defaults of these settings and of every record inside them. Never fails.
  base::Error Complete();
  bool operator==(const ClientCommonConfig&) const = default;
};

const base::json::Record& JsonRecord(const APIMetadata*);
const base::json::Record& JsonRecord(const AuthOIDCClientConfig*);
const base::json::Record& JsonRecord(const AuthClientConfig*);
const base::json::Record& JsonRecord(const LogConfig*);
const base::json::Record& JsonRecord(const TLSConfig*);
const base::json::Record& JsonRecord(const WebServerConfig*);
const base::json::Record& JsonRecord(const MetricsServerConfig*);
const base::json::Record& JsonRecord(const QUICOptions*);
const base::json::Record& JsonRecord(const TLSClientConfig*);
const base::json::Record& JsonRecord(const ClientTransportConfig*);
const base::json::Record& JsonRecord(const VirtualNetConfig*);
const base::json::Record& JsonRecord(const StoreConfig*);
const base::json::Record& JsonRecord(const NatTraversalConfig*);
const base::json::Record& JsonRecord(const HeaderOperations*);
const base::json::Record& JsonRecord(const ClientCommonConfig*);

}  // namespace qev::config::v1
