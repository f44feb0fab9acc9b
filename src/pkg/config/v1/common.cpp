/*
 * Holds the JSON tables of the client settings and the `Complete` methods that fill in their
 * defaults. Each JsonRecord overload is chosen by the type of its pointer, which is never read,
 * and returns a table built on the first call and kept for the life of the program. Most
 * `Complete` methods only apply the constant defaults in those tables through FillDefaults.
 * ClientTransportConfig adds values that a table cannot express, because they depend on the
 * environment or on another setting. ClientCommonConfig completes the whole tree in two steps, the
 * tables first and the transport's dependent values second.
 */
#include "pkg/config/v1/common.h"

#include <cstdlib>

#include "base/json/json.h"
#include "pkg/config/v1/defaults.h"

namespace qev::config::v1 {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Record;

// The version has no omit flag, so it is written even when empty, as "version":"".
const Record& JsonRecord(const APIMetadata*) {
  static const Record r("v1.APIMetadata", {Field::Of<&APIMetadata::Version>("version")});
  return r;
}

// No field here has a default, so completion leaves a client ID, endpoint or scope that was not
// given empty.
const Record& JsonRecord(const AuthOIDCClientConfig*) {
  using R = AuthOIDCClientConfig;
  static const Record r(
      "v1.AuthOIDCClientConfig",
      {
          Field::Of<&R::ClientID>("clientID", kOmitEmpty),
          Field::Of<&R::ClientSecret>("clientSecret", kOmitEmpty),
          Field::Of<&R::Audience>("audience", kOmitEmpty),
          Field::Of<&R::Scope>("scope", kOmitEmpty),
          Field::Of<&R::TokenEndpointURL>("tokenEndpointURL", kOmitEmpty),
          Field::Of<&R::AdditionalEndpointParams>("additionalEndpointParams", kOmitEmpty),
          Field::Of<&R::TrustedCaFile>("trustedCaFile", kOmitEmpty),
          Field::Of<&R::InsecureSkipVerify>("insecureSkipVerify", kOmitEmpty),
          Field::Of<&R::ProxyURL>("proxyURL", kOmitEmpty),
          Field::Of<&R::TokenSource>("tokenSource", kOmitEmpty),
      });
  return r;
}

// Only the method has a default. `OIDC` is a plain nested record, which the omit flag does not
// drop: with nothing set it is still written as "oidc":{}.
const Record& JsonRecord(const AuthClientConfig*) {
  using R = AuthClientConfig;
  static const Record r("v1.AuthClientConfig",
                        {
                            Field::Of<&R::Method>("method", kOmitEmpty, "token"),
                            Field::Of<&R::AdditionalScopes>("additionalScopes", kOmitEmpty),
                            Field::Of<&R::Token>("token", kOmitEmpty),
                            Field::Of<&R::TokenSource>("tokenSource", kOmitEmpty),
                            Field::Of<&R::OIDC>("oidc", kOmitEmpty),
                        });
  return r;
}

// `maxDays` alone lacks the omit flag, so a 0 is written out. Completion still turns 0 into 3,
// while a negative number such as -1 is kept.
const Record& JsonRecord(const LogConfig*) {
  using R = LogConfig;
  static const Record r("v1.LogConfig",
                        {
                            Field::Of<&R::To>("to", kOmitEmpty, "console"),
                            Field::Of<&R::Level>("level", kOmitEmpty, "info"),
                            Field::Of<&R::MaxDays>("maxDays", base::json::kNoFlags, 3),
                            Field::Of<&R::DisablePrintColor>("disablePrintColor", kOmitEmpty),
                        });
  return r;
}

// This table serves the optional `tls` of both HTTP servers and is also inlined into
// TLSClientConfig, so a key changed or added here changes all three places.
const Record& JsonRecord(const TLSConfig*) {
  using R = TLSConfig;
  static const Record r("v1.TLSConfig",
                        {
                            Field::Of<&R::CertFile>("certFile", kOmitEmpty),
                            Field::Of<&R::KeyFile>("keyFile", kOmitEmpty),
                            Field::Of<&R::TrustedCaFile>("trustedCaFile", kOmitEmpty),
                            Field::Of<&R::UseSystemCa>("useSystemCa", kOmitEmpty),
                            Field::Of<&R::ServerName>("serverName", kOmitEmpty),
                        });
  return r;
}

// The port has no default, so completion leaves 0 as it is. `TLS` is optional: when absent, the
// key is not written at all, unlike a nested plain record.
const Record& JsonRecord(const WebServerConfig*) {
  using R = WebServerConfig;
  static const Record r("v1.WebServerConfig",
                        {
                            Field::Of<&R::Addr>("addr", kOmitEmpty, "127.0.0.1"),
                            Field::Of<&R::Port>("port", kOmitEmpty),
                            Field::Of<&R::User>("user", kOmitEmpty),
                            Field::Of<&R::Password>("password", kOmitEmpty),
                            Field::Of<&R::AssetsDir>("assetsDir", kOmitEmpty),
                            Field::Of<&R::PprofEnable>("pprofEnable", kOmitEmpty),
                            Field::Of<&R::TLS>("tls", kOmitEmpty),
                        });
  return r;
}

// The keys and the address default match those of the web server, without `assetsDir`. The two
// tables are separate, so a shared setting has to be changed in both.
const Record& JsonRecord(const MetricsServerConfig*) {
  using R = MetricsServerConfig;
  static const Record r("v1.MetricsServerConfig",
                        {
                            Field::Of<&R::Addr>("addr", kOmitEmpty, "127.0.0.1"),
                            Field::Of<&R::Port>("port", kOmitEmpty),
                            Field::Of<&R::User>("user", kOmitEmpty),
                            Field::Of<&R::Password>("password", kOmitEmpty),
                            Field::Of<&R::PprofEnable>("pprofEnable", kOmitEmpty),
                            Field::Of<&R::TLS>("tls", kOmitEmpty),
                        });
  return r;
}

// Each number is filled on its own: with only `maxIdleTimeout` set to 5, completion gives 10, 5
// and 100000.
const Record& JsonRecord(const QUICOptions*) {
  using R = QUICOptions;
  static const Record r(
      "v1.QUICOptions",
      {
          Field::Of<&R::KeepalivePeriod>("keepalivePeriod", kOmitEmpty, 10),
          Field::Of<&R::MaxIdleTimeout>("maxIdleTimeout", kOmitEmpty, 30),
          Field::Of<&R::MaxIncomingStreams>("maxIncomingStreams", kOmitEmpty, 100000),
      });
  return r;
}

// Both switches are optional booleans, so a written false differs from an absent value and
// survives the default of true. The inlined base puts `certFile` and its other keys directly in
// this object, not in an object of their own.
const Record& JsonRecord(const TLSClientConfig*) {
  using R = TLSClientConfig;
  static const Record r(
      "v1.TLSClientConfig",
      {
          Field::Of<&R::Enable>("enable", kOmitEmpty, true),
          Field::Of<&R::DisableCustomTLSFirstByte>("disableCustomTLSFirstByte", kOmitEmpty, true),
          Field::InlineBase<R, TLSConfig>(),
      });
  return r;
}

// The proxy address and both heartbeat values carry no default here because theirs are not
// constants; ClientTransportConfig::Complete works them out after the table has been applied.
const Record& JsonRecord(const ClientTransportConfig*) {
  using R = ClientTransportConfig;
  static const Record r(
      "v1.ClientTransportConfig",
      {
          Field::Of<&R::Protocol>("protocol", kOmitEmpty, "tcp"),
          Field::Of<&R::WireProtocol>("wireProtocol", kOmitEmpty, "v1"),
          Field::Of<&R::DialServerTimeout>("dialServerTimeout", kOmitEmpty, 10),
          Field::Of<&R::DialServerKeepAlive>("dialServerKeepalive", kOmitEmpty, 7200),
          Field::Of<&R::ConnectServerLocalIP>("connectServerLocalIP", kOmitEmpty),
          Field::Of<&R::ProxyURL>("proxyURL", kOmitEmpty),
          Field::Of<&R::PoolCount>("poolCount", kOmitEmpty, 1),
          Field::Of<&R::TCPMux>("tcpMux", kOmitEmpty, true),
          Field::Of<&R::TCPMuxKeepaliveInterval>("tcpMuxKeepaliveInterval", kOmitEmpty, 30),
          Field::Of<&R::QUIC>("quic", kOmitEmpty),
          Field::Of<&R::HeartbeatInterval>("heartbeatInterval", kOmitEmpty),
          Field::Of<&R::HeartbeatTimeout>("heartbeatTimeout", kOmitEmpty),
          Field::Of<&R::TLS>("tls", kOmitEmpty),
      });
  return r;
}

const Record& JsonRecord(const VirtualNetConfig*) {
  static const Record r("v1.VirtualNetConfig",
                        {Field::Of<&VirtualNetConfig::Address>("address", kOmitEmpty)});
  return r;
}

// An empty path is left out of the text, and it is also what StoreConfig::IsEnabled takes as
// switched off.
const Record& JsonRecord(const StoreConfig*) {
  static const Record r("v1.StoreConfig", {Field::Of<&StoreConfig::Path>("path", kOmitEmpty)});
  return r;
}

// The flag is a plain boolean, so an explicit false cannot be told from an absent key.
const Record& JsonRecord(const NatTraversalConfig*) {
  static const Record r(
      "v1.NatTraversalConfig",
      {Field::Of<&NatTraversalConfig::DisableAssistedAddrs>("disableAssistedAddrs", kOmitEmpty)});
  return r;
}

const Record& JsonRecord(const HeaderOperations*) {
  static const Record r("v1.HeaderOperations",
                        {Field::Of<&HeaderOperations::Set>("set", kOmitEmpty)});
  return r;
}

// Inlining the metadata puts "version" at the top level, ahead of the other keys. Some keys differ
// from their members, such as "includes" for `IncludeConfigFiles`, so renaming a member need not
// change the file format, but changing a key does.
const Record& JsonRecord(const ClientCommonConfig*) {
  using R = ClientCommonConfig;
  static const Record r("v1.ClientCommonConfig",
                        {
                            Field::InlineBase<R, APIMetadata>(),
                            Field::Of<&R::Auth>("auth", kOmitEmpty),
                            Field::Of<&R::User>("user", kOmitEmpty),
                            Field::Of<&R::ClientID>("clientID", kOmitEmpty),
                            Field::Of<&R::ServerAddr>("serverAddr", kOmitEmpty, "0.0.0.0"),
                            Field::Of<&R::ServerPort>("serverPort", kOmitEmpty, 7000),
                            Field::Of<&R::NatHoleSTUNServer>("natHoleStunServer", kOmitEmpty,
                                                             kDefaultNatHoleSTUNServer),
                            Field::Of<&R::DNSServer>("dnsServer", kOmitEmpty),
                            Field::Of<&R::LoginFailExit>("loginFailExit", kOmitEmpty, true),
                            Field::Of<&R::Start>("start", kOmitEmpty),
                            Field::Of<&R::Log>("log", kOmitEmpty),
                            Field::Of<&R::WebServer>("webServer", kOmitEmpty),
                            Field::Of<&R::MetricsServer>("metricsServer", kOmitEmpty),
                            Field::Of<&R::Transport>("transport", kOmitEmpty),
                            Field::Of<&R::VirtualNet>("virtualNet", kOmitEmpty),
                            Field::Of<&R::FeatureGates>("featureGates", kOmitEmpty),
                            Field::Of<&R::UDPPacketSize>("udpPacketSize", kOmitEmpty, 1500),
                            Field::Of<&R::Metadatas>("metadatas", kOmitEmpty),
                            Field::Of<&R::IncludeConfigFiles>("includes", kOmitEmpty),
                            Field::Of<&R::Store>("store", kOmitEmpty),
                        });
  return r;
}

// Returning by value copies the optional together with the record in it, so a change to the result
// does not reach `config`.
std::optional<NatTraversalConfig> Clone(const std::optional<NatTraversalConfig>& config) {
  return config;
}

// The returned error is always empty; every default of this record comes from its table.
base::Error AuthClientConfig::Complete() {
  internal::FillDefaults(*this);
  return {};
}

void LogConfig::Complete() {
  internal::FillDefaults(*this);
}
void WebServerConfig::Complete() {
  internal::FillDefaults(*this);
}
void MetricsServerConfig::Complete() {
  internal::FillDefaults(*this);
}
void QUICOptions::Complete() {
  internal::FillDefaults(*this);
}
void TLSClientConfig::Complete() {
  internal::FillDefaults(*this);
}

void ClientTransportConfig::Complete() {
  internal::FillDefaults(*this);  // tcpMux, quic and tls included
  // A configured address wins over the environment. If the variable is unset the field stays
  // empty, so a later call looks again; once filled, it no longer follows changes of the variable.
  if (ProxyURL.empty()) {
    if (const char* env = std::getenv("http_proxy")) ProxyURL = env;
  }
  // Heartbeats are off by default when the multiplexer keeps the connection alive.
  bool mux = TCPMux.value_or(true);
  // Zero means not set, and each value is decided separately. With the multiplexer off and an
  // interval of 10, the result is 10 and 90; with it on and an interval of 20, it is 20 and -1.
  // Because -1 is not 0, a second call leaves it alone.
  if (HeartbeatInterval == 0) HeartbeatInterval = mux ? -1 : 30;
  if (HeartbeatTimeout == 0) HeartbeatTimeout = mux ? -1 : 90;
}

base::Error ClientCommonConfig::Complete() {
  internal::FillDefaults(*this);  // every nested record's table defaults
  // The table pass alone would leave the heartbeats at 0 and the environment's proxy unread.
  // Transport.Complete applies its own table again, which changes nothing that is already filled.
  Transport.Complete();           // and the transport's defaults that depend on other values
  return {};
}

}  // namespace qev::config::v1
