// The legacy INI form of the client configuration file, and its conversion to the current
// records.
//
// A legacy file has a "[common]" section with the client-wide settings in snake-case keys and
// one section per proxy or visitor, named after it. `ParseClientConfig` renders the file as a
// template over the environment snapshot (no functions), reads "[common]" into a
// `ClientCommonConf` and checks it, joins the rendered text of the included files, expands each
// "[range:name]" section into the sections name_0, name_1, ... (one per port pair of its
// local_port and remote_port), and reads every other section as a proxy ("role" empty or
// "server") or a visitor ("role" "visitor"), keeping only those named in `start` when it is not
// empty. Records are keyed by the section name, preceded by the `user` setting and "." when it is
// set; a record's own name is the bare section name.
//
// Values are read leniently (platform/ini for the syntax): a value that does not read as its
// field's type leaves the field at its default, without a warning; keys without a field are
// ignored. Integers are decimal; booleans are 1, t, T, true, TRUE, True, y, yes, YES, Yes, on,
// ON, On and their opposites 0, f, F, false, FALSE, False, n, no, NO, No, off, OFF, Off; lists
// are comma-separated, each element trimmed, "\," keeping a comma.
//
// Departures from the older readers of this form, each to keep a plain fault out:
//   - a proxy section without `type` is a "tcp" proxy with the type "tcp" (not an empty type);
//   - a plugin name that is not a client plugin kind fails its section with
//     "unknown plugin type: %s"; every plugin kind gets its option record, its `type` set, filled
//     from the same-named parameters (http2http, tls2raw and virtual_net included);
//   - a range section whose numbered name is already a section fails with
//     "section %s already exists" instead of mixing its keys into that section;
//   - the range sections of a file add at most kMaxRangeSections sections together.
//
// Nothing here keeps state besides the read-only snapshot and type tables: any number of tasks
// may parse at once. Parsed records belong to the caller.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/config/types/types.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/config/v1/visitor.h"
#include "platform/ini/ini.h"

namespace qev::config::legacy {

using StringMap = std::map<std::string, std::string>;

// The "[common]" section. Defaults as GetDefaultClientConf gives them.
struct ClientCommonConf {
  // Authentication.
  std::string AuthenticationMethod = "token";
  bool AuthenticateHeartBeats = false;
  bool AuthenticateNewWorkConns = false;
  std::string OidcClientID;
  std::string OidcClientSecret;
  std::string OidcAudience;
  std::string OidcScope;
  std::string OidcTokenEndpointURL;
  std::optional<StringMap> OidcAdditionalEndpointParams;  // keys "oidc_additional_*"
  std::string Token;

  std::string ServerAddr;
  int64_t ServerPort = 0;
  std::string NatHoleSTUNServer;
  int64_t DialServerTimeout = 0;
  int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  std::string HTTPProxy;
  std::string LogFile;
  std::string LogWay;
  std::string LogLevel;
  int64_t LogMaxDays = 0;
  bool DisableLogColor = false;
  std::string AdminAddr;
  int64_t AdminPort = 0;
  std::string AdminUser;
  std::string AdminPwd;
  std::string AssetsDir;
  int64_t PoolCount = 0;
  bool TCPMux = true;
  int64_t TCPMuxKeepaliveInterval = 0;
  std::string User;
  std::string DNSServer;
  bool LoginFailExit = true;
  std::vector<std::string> Start;
  std::string Protocol = "tcp";
  int64_t QUICKeepalivePeriod = 0;
  int64_t QUICMaxIdleTimeout = 0;
  int64_t QUICMaxIncomingStreams = 0;
  bool TLSEnable = true;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSTrustedCaFile;
  std::string TLSServerName;
  bool DisableCustomTLSFirstByte = true;
  int64_t HeartbeatInterval = 0;
  int64_t HeartbeatTimeout = 0;
  std::optional<StringMap> Metas;  // keys "meta_*"
  int64_t UDPPacketSize = 0;
  std::vector<std::string> IncludeConfigFiles;  // key "includes"
  bool PprofEnable = false;

  // Fails with "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval",
  // "invalid protocol", "include: parse directory of %s failed: %v" or
  // "include: directory of %s not exist"; prints a "WARNING! ..." line on standard output for
  // each TLS file set while tls_enable is false.
  base::Error Validate() const;
};

ClientCommonConf GetDefaultClientConf();

// The part every legacy proxy record begins with.
struct BaseProxyConf {
  std::string ProxyName;  // the section name
  std::string ProxyType;  // key "type"
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Group;
  std::string GroupKey;
  std::string ProxyProtocolVersion;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;
  std::optional<StringMap> Metas;  // keys "meta_*", prefix cut off
  // LocalSvrConf
  std::string LocalIP;
  int64_t LocalPort = 0;
  std::string Plugin;
  std::optional<StringMap> PluginParams;  // keys "plugin_*", prefix kept
  // HealthCheckConf
  std::string HealthCheckType;
  int64_t HealthCheckTimeoutS = 0;
  int64_t HealthCheckMaxFailed = 0;
  int64_t HealthCheckIntervalS = 0;
  std::string HealthCheckURL;
};

class ProxyConf {
 public:
  virtual ~ProxyConf() = default;
  virtual BaseProxyConf* GetBaseConfig() = 0;
  virtual const BaseProxyConf* GetBaseConfig() const = 0;
  virtual base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                                       const platform::ini::Section& section) = 0;
};

struct DomainConf {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
};

struct RoleServerCommonConf {
  std::string Role;
  std::string Sk;
  std::vector<std::string> AllowUsers;
};

// The kinds' own fields after the base part.
struct TCPProxyConf final : ProxyConf, BaseProxyConf {
  int64_t RemotePort = 0;
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct UDPProxyConf final : ProxyConf, BaseProxyConf {
  int64_t RemotePort = 0;
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct HTTPProxyConf final : ProxyConf, BaseProxyConf, DomainConf {
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  std::optional<StringMap> Headers;  // keys "header_*", prefix cut off
  std::string RouteByHTTPUser;
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct HTTPSProxyConf final : ProxyConf, BaseProxyConf, DomainConf {
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct TCPMuxProxyConf final : ProxyConf, BaseProxyConf, DomainConf {
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string RouteByHTTPUser;
  std::string Multiplexer;
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct STCPProxyConf final : ProxyConf, BaseProxyConf, RoleServerCommonConf {
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct XTCPProxyConf final : ProxyConf, BaseProxyConf, RoleServerCommonConf {
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct SUDPProxyConf final : ProxyConf, BaseProxyConf, RoleServerCommonConf {
  BaseProxyConf* GetBaseConfig() override { return this; }
  const BaseProxyConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct BaseVisitorConf {
  std::string ProxyName;  // the section name
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Role;
  std::string Sk;
  std::string ServerUser;
  std::string ServerName;
  std::string BindAddr;  // "127.0.0.1" when empty
  int64_t BindPort = 0;
};

class VisitorConf {
 public:
  virtual ~VisitorConf() = default;
  virtual BaseVisitorConf* GetBaseConfig() = 0;
  virtual const BaseVisitorConf* GetBaseConfig() const = 0;
  virtual base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                                       const platform::ini::Section& section) = 0;
};

struct STCPVisitorConf final : VisitorConf, BaseVisitorConf {
  BaseVisitorConf* GetBaseConfig() override { return this; }
  const BaseVisitorConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct SUDPVisitorConf final : VisitorConf, BaseVisitorConf {
  BaseVisitorConf* GetBaseConfig() override { return this; }
  const BaseVisitorConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

struct XTCPVisitorConf final : VisitorConf, BaseVisitorConf {
  std::string Protocol;  // "quic" when empty
  bool KeepTunnelOpen = false;
  int64_t MaxRetriesAnHour = 0;  // 8 when 0 or less
  int64_t MinRetryInterval = 0;  // 90 when 0 or less
  std::string FallbackTo;
  int64_t FallbackTimeoutMs = 0;  // 1000 when 0 or less
  BaseVisitorConf* GetBaseConfig() override { return this; }
  const BaseVisitorConf* GetBaseConfig() const override { return this; }
  base::Error UnmarshalFromIni(std::string_view prefix, std::string_view name,
                               const platform::ini::Section& section) override;
};

using ProxyConfMap = std::map<std::string, std::shared_ptr<ProxyConf>>;
using VisitorConfMap = std::map<std::string, std::shared_ptr<VisitorConf>>;

struct [[nodiscard]] ParseResult {
  ClientCommonConf common;
  ProxyConfMap proxies;
  VisitorConfMap visitors;
  base::Error err;
};

// The whole legacy file at `path` (see the top of this header).
ParseResult ParseClientConfig(const std::string& path);

// The "[common]" section of `content`: "invalid configuration file, not found [common] section"
// without one; the INI reader's errors unchanged.
std::pair<ClientCommonConf, base::Error> UnmarshalClientConfFromIni(std::string_view content);

struct [[nodiscard]] ProxyConfsResult {
  ProxyConfMap proxies;
  VisitorConfMap visitors;
  base::Error err;
};
// The proxy and visitor sections of `content`, range sections expanded, keyed with the user's
// prefix; with a non-empty `start` only the sections it names are read.
ProxyConfsResult LoadAllProxyConfsFromIni(std::string_view user, std::string_view content,
                                          const std::vector<std::string>& start);

// The most sections that the range sections of one file may add together, so that a short file
// cannot make millions of sections.
inline constexpr size_t kMaxRangeSections = 65536;

// Expands one "range:" section of `file` into its numbered sections, at most `max_sections` of
// them ("range sections add more than 65536 sections" beyond).
base::Error renderRangeProxyTemplates(platform::ini::File& file,
                                      const platform::ini::Section& range,
                                      size_t max_sections = kMaxRangeSections);

// `content` rendered as the template "qev" over GetValues, without functions.
std::pair<std::string, base::Error> RenderContent(std::string_view content);
std::pair<std::string, base::Error> GetRenderedConfFromFile(const std::string& path);

// For every key of `section` that begins with `prefix`: the rest of the key to its value;
// absent when no key begins with it.
std::optional<StringMap> GetMapWithoutPrefix(const platform::ini::Section& section,
                                             std::string_view prefix);
// The same with the keys kept whole.
std::optional<StringMap> GetMapByPrefix(const platform::ini::Section& section,
                                        std::string_view prefix);

// A proxy section: its type ("tcp" when empty; "invalid type [%s]" for a name not in the table),
// then the record of that type read from it.
std::pair<std::shared_ptr<ProxyConf>, base::Error> NewProxyConfFromIni(
    std::string_view prefix, std::string_view name, const platform::ini::Section& section);
std::shared_ptr<ProxyConf> NewConfByType(std::string_view type);

// A visitor section: "type shouldn't be empty" without a type, "type [%s] error" for a name not
// in the table or a section that cannot be read.
std::pair<std::shared_ptr<VisitorConf>, base::Error> NewVisitorConfFromIni(
    std::string_view prefix, std::string_view name, const platform::ini::Section& section);
std::shared_ptr<VisitorConf> DefaultVisitorConf(std::string_view type);

// Conversions to new current records, which are not completed. A plugin name that is not a
// client plugin kind (reading refuses those) gives no option record.
std::shared_ptr<v1::ClientCommonConfig> Convert_ClientCommonConf_To_v1(
    const ClientCommonConf& conf);
std::shared_ptr<v1::ProxyConfigurer> Convert_ProxyConf_To_v1(const ProxyConf& conf);
std::shared_ptr<v1::VisitorConfigurer> Convert_VisitorConf_To_v1(const VisitorConf& conf);

}  // namespace qev::config::legacy
