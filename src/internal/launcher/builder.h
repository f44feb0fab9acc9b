// The tunnel client configuration that the launcher builds from the service's answer
// (`QEVCConfig`), its TOML text, and the small texts shown for it.
//
// `toTOML` is the exact text the embedded tunnel client loads; the supervisor also compares it
// to detect changes, and the dry run prints it with its secrets redacted. It depends only on the
// configuration's content (metadata in key order), so equal configurations give equal texts.
// Every value is a TOML basic string with quotes, backslashes and control characters escaped,
// and metadata keys are bare only when they consist of ASCII letters, digits, "_" and "-" (an
// empty key is quoted), so no value from the service can end a line or add a setting.
//
// Plain values and pure functions, except the builder's two notices (see buildQEVCConfig).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/launcher/api.h"
#include "internal/launcher/settings.h"

namespace qev::launcher {

class Console;

struct QEVCProxy {
  std::string Name;
  std::string Type;  // "tcp", "udp" or another proxy type of the tunnel client
  std::string LocalIP;
  int LocalPort = 0;
  int RemotePort = 0;          // 0: none
  std::string BandwidthLimit;  // "<decimal>KB" or "<decimal>MB"; empty: none
  std::string BandwidthLimitMode;
  std::map<std::string, std::string> Metadatas;
  bool operator==(const QEVCProxy&) const = default;
};

struct QEVCConfig {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string AuthMethod;
  std::string AuthToken;  // empty: no authentication lines
  std::string TLSCAFile;  // empty: the system's trust store
  std::string TLSServerName;
  std::vector<QEVCProxy> Proxies;
  std::string PublicDomain;
  int PublicPort = 0;
  std::string LocalAddr;  // "ip:port" of the first proxy's local service
  bool operator==(const QEVCConfig&) const = default;

  // The TOML text; `default_server_name` stands in for an empty TLSServerName.
  std::string toTOML(std::string_view default_server_name) const;
};

// Where the builder's notices go: the console's messages, and the process-wide flag that lets
// the notice about a missing CA file show once.
struct BuilderNotices {
  Console* console;
  std::atomic<bool>* ca_notice_shown;
};

// The configuration of the service's answer `r` under the run settings `c`. Fails with "API
// did not return a server address" or errTunnelNotConfigured (no proxy at all). Prints, through
// `notices`, the missing-CA notice (once) and the warning about a `client_config` that is no
// tunnel client configuration.
struct [[nodiscard]] BuildResult {
  QEVCConfig config;
  base::Error err;
};
BuildResult buildQEVCConfig(const APIConfigResponse& r, const Config& c,
                            const BuilderNotices& notices);

// The plan's speed as a bandwidth limit: 100 Mbps stays, any other value counts as 10; in KB.
std::string bandwidthLimitFromMbps(int mbps);

// The first text that is not blank, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The first integer that is not 0 (negative values count); 0 when none.
int firstNonZero(std::initializer_list<int> values);

// "TCP/UDP", "TCP", "UDP" or empty, by the proxies' types.
std::string proxiesProtocol(const std::vector<QEVCProxy>& proxies);

// "[INFO] Tunnel configured: name=%s, remote_port=%d, protocol=%s\n" for the first proxy;
// nothing without proxies.
void printTunnelConfigured(const QEVCConfig& config, Console& console);

// The text with the lines of secrets ("auth.token", "metadatas.device_key") replaced by the
// key and "<redacted>" in quotes.
std::string redactTOML(std::string_view text);

// A TOML basic string: the text in double quotes with TOML's escapes.
std::string TOMLString(std::string_view text);

}  // namespace qev::launcher
