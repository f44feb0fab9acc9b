/*
 * Builds the tunnel client's configuration from the service's answer and the run settings, then
 * renders it as TOML and as short console texts. buildQEVCConfig settles the server,
 * authentication and proxies by ordered fallbacks, so later steps work on filled-in values; toTOML
 * writes them out, and redactTOML hides the secrets in that text line by line. The one piece of
 * lasting state is the caller's flag for the CA notice.
 */
#include "internal/launcher/builder.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "internal/launcher/console.h"

namespace qev::launcher {
namespace {

constexpr int kDefaultServerPort = 7000;
constexpr char kCANotice[] =
    "[INFO] No QEV TLS CA configured; verifying the server certificate with the system CA store.";
constexpr char kClientConfigWarning[] =
    "Warning: API 'client_config' is not an qevc config; using server/proxy fields instead";

bool IsBareKey(std::string_view key) {
  // An empty key is not a valid bare key in TOML, so it has to be reported as one that needs
  // quotes.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether the proxies' types, lower-cased, include "tcp" and "udp".
void LowerTypes(const std::vector<QEVCProxy>& proxies, bool* tcp, bool* udp) {
  *tcp = *udp = false;
  for (const QEVCProxy& p : proxies) {
    std::string t = base::ToLowerASCII(p.Type);
    *tcp |= t == "tcp";
    *udp |= t == "udp";
  }
}

// The proxies of the single-port form: one local port, published under one name.
std::vector<QEVCProxy> SinglePortProxies(const APIConfigResponse& r, const Config& c,
                                         const std::string& limit) {
  std::string name = firstNonEmpty({r.Subdomain});
  // substr stops at the end of a short key: "abcde" gives "device-abcde", while "0123456789" gives
  // "device-01234567".
  if (name.empty()) name = "device-" + c.Key.substr(0, 8);
  std::string local_ip = firstNonEmpty({r.LocalIP, "127.0.0.1"});
  std::string protocol = firstNonEmpty({r.Protocol, "tcp"});
  auto make = [&](std::string proxy_name, std::string type) {
    return QEVCProxy{std::move(proxy_name), std::move(type), local_ip, r.LocalPort,
                     r.PublicPort,          limit,           "server", {}};
  };
  // The comparison is exact, so other spellings such as "BOTH" stay a single proxy of that type.
  // The UDP proxy comes first and keeps the plain name; the TCP one takes "-tcp" so that the two
  // names differ.
  if (protocol == "both") return {make(name, "udp"), make(name + "-tcp", "tcp")};
  return {make(name, protocol)};
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

int firstNonZero(std::initializer_list<int> values) {
  for (int v : values) {
    if (v != 0) return v;
  }
  return 0;
}

std::string bandwidthLimitFromMbps(int mbps) {
  double speed = mbps == 100 ? 100 : 10;
  // Converts megabits to bytes and then to units of 1024: 100 * 1,000,000 * 0.125 / 1024 =
  // 12207.03125, and 10 gives 1220.703125.
  double kb = speed * 1000 * 1000 * 0.125 / 1024;
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same value, and
  // it ignores the locale, so the decimal separator is always a point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kb, std::chars_format::fixed);
  return std::string(buf, end) + "KB";
}

BuildResult buildQEVCConfig(const APIConfigResponse& r, const Config& c,
                            const BuilderNotices& notices) {
  QEVCConfig q;
  // The run setting comes last here and acts as a fallback; it wins over the service's address
  // only through the override below.
  q.ServerAddr = firstNonEmpty({r.ServerAddr, r.NodePublicIP, r.NodeHostname, c.QEVSAddr});
  q.ServerPort = firstNonZero({r.ServerPort, c.QEVSPort, kDefaultServerPort});
  q.TLSCAFile = c.TLSCA;
  q.TLSServerName = c.TLSServerName;
  // An override flag with an empty address or a zero port changes nothing, so the value chosen
  // above stays.
  if (c.QEVSAddrOverride && !c.QEVSAddr.empty()) q.ServerAddr = c.QEVSAddr;
  if (c.QEVSPortOverride && c.QEVSPort != 0) q.ServerPort = c.QEVSPort;
  // The service's auth record wins even when its token is empty: the run settings' token is then
  // not used, and the configuration ends up without authentication.
  if (!c.TokenOverride && r.Auth) {
    q.AuthMethod = firstNonEmpty({r.Auth->Method, "token"});
    q.AuthToken = r.Auth->Token;
  } else {
    q.AuthMethod = "token";
    q.AuthToken = c.Token;
  }
  if (q.AuthToken.empty()) q.AuthMethod.clear();

  std::string limit = bandwidthLimitFromMbps(r.BandwidthLimitMbps);
  // A proxy list takes precedence over the single-port form. In the list, the answer's own
  // address, ports and limit fill the gaps of each entry.
  if (!r.Proxies.empty()) {
    for (const APIProxy& p : r.Proxies) {
      q.Proxies.push_back(QEVCProxy{p.Name, firstNonEmpty({p.Type, "tcp"}),
                                    firstNonEmpty({p.LocalIP, r.LocalIP, "127.0.0.1"}),
                                    firstNonZero({p.LocalPort, r.LocalPort}),
                                    firstNonZero({p.RemotePort, r.PublicPort}),
                                    firstNonEmpty({p.BandwidthLimit, limit}), "server", p.Metas});
    }
  } else if (r.LocalPort != 0) {
    q.Proxies = SinglePortProxies(r, c, limit);
  }

  // Tested before the CA notice, so an answer without an address does not use up the one showing.
  if (q.ServerAddr.empty()) return {{}, base::NewError("API did not return a server address")};
  // The exchange runs only when no CA file is set, and it reads and sets the flag in one step, so
  // builds running at once still print a single notice.
  if (q.TLSCAFile.empty() && !notices.ca_notice_shown->exchange(true)) {
    notices.console->Logln(kCANotice);
  }
  if (q.Proxies.empty()) return {{}, errTunnelNotConfigured};
  // A plain text search: "serverAddr" anywhere in the value suppresses the warning. The value has
  // no other effect on the configuration.
  if (!r.ClientConfig.empty() && r.ClientConfig.find("serverAddr") == std::string::npos) {
    notices.console->Logln(kClientConfigWarning);
  }
  q.PublicDomain = r.Domain;
  // The check above guarantees a first proxy, so indexing it is valid. Without a public port, its
  // remote port is reported instead.
  q.PublicPort = firstNonZero({r.PublicPort, q.Proxies[0].RemotePort});
  q.LocalAddr = q.Proxies[0].LocalIP + ":" + std::to_string(q.Proxies[0].LocalPort);
  return {std::move(q), base::Error()};
}

std::string TOMLString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare as below
    // 0x20 and be escaped as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += base::Sprintf("\\u%04X", static_cast<int>(c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string QEVCConfig::toTOML(std::string_view default_server_name) const {
  std::string out;
  // Server-wide settings must come before the first "[[proxies]]" line, because TOML assigns the
  // keys after such a header to that table.
  out += "serverAddr = " + TOMLString(ServerAddr) + "\n";
  out += base::Sprintf("serverPort = %d\n", ServerPort);
  if (!AuthToken.empty()) {
    out += "auth.method = " + TOMLString(firstNonEmpty({AuthMethod, "token"})) + "\n";
    out += "auth.token = " + TOMLString(AuthToken) + "\n";
  }
  out += "transport.tls.enable = true\n";
  if (!TLSCAFile.empty()) {
    out += "transport.tls.trustedCaFile = " + TOMLString(TLSCAFile) + "\n";
  } else {
    out += "transport.tls.useSystemCa = true\n";
  }
  out += "transport.tls.serverName = " +
         TOMLString(firstNonEmpty({TLSServerName, default_server_name})) + "\n";
  out += "loginFailExit = false\n";
  for (const QEVCProxy& p : Proxies) {
    out += "\n[[proxies]]\n";
    out += "name = " + TOMLString(p.Name) + "\n";
    out += "type = " + TOMLString(p.Type) + "\n";
    out += "localIP = " + TOMLString(p.LocalIP) + "\n";
    out += base::Sprintf("localPort = %d\n", p.LocalPort);
    if (p.RemotePort != 0) out += base::Sprintf("remotePort = %d\n", p.RemotePort);
    if (!p.BandwidthLimit.empty()) {
      out += "transport.bandwidthLimit = " + TOMLString(p.BandwidthLimit) + "\n";
      out += "transport.bandwidthLimitMode = " +
             TOMLString(firstNonEmpty({p.BandwidthLimitMode, "server"})) + "\n";
    }
    // std::map keeps the keys in ascending byte order.
    for (const auto& [key, value] : p.Metadatas) {
      // Quoting keeps a key such as "x.y" as one name; written bare, its dot would open a nested
      // table.
      out += "metadatas." + (IsBareKey(key) ? key : TOMLString(key)) + " = " + TOMLString(value) +
             "\n";
    }
  }
  return out;
}

std::string proxiesProtocol(const std::vector<QEVCProxy>& proxies) {
  bool tcp, udp;
  LowerTypes(proxies, &tcp, &udp);
  if (tcp && udp) return "TCP/UDP";
  if (udp) return "UDP";
  if (tcp) return "TCP";
  return "";
}

void printTunnelConfigured(const QEVCConfig& config, Console& console) {
  if (config.Proxies.empty()) return;
  const QEVCProxy& first = config.Proxies[0];
  std::string name = first.Name;
  // Undoes the suffix of the TCP half, so "mc-tcp" is shown as "mc". A name that is just "-tcp"
  // becomes empty.
  if (name.size() >= 4 && name.ends_with("-tcp")) name.resize(name.size() - 4);
  bool tcp, udp;
  LowerTypes(config.Proxies, &tcp, &udp);
  std::string protocol = tcp && udp ? "both" : first.Type;
  console.Logf("[INFO] Tunnel configured: name=%s, remote_port=%d, protocol=%s\n", name,
               first.RemotePort, protocol);
}

std::string redactTOML(std::string_view text) {
  // Working by lines is enough for toTOML's output, since TOMLString escapes line breaks and a
  // secret therefore never runs on to a second line.
  std::vector<std::string> lines = base::Split(text, "\n");
  for (std::string& line : lines) {
    std::string_view t = base::TrimSpace(line);
    for (std::string_view key : {"auth.token", "metadatas.device_key"}) {
      if (t.starts_with(key)) {
        // The whole line is replaced, indentation included. The loop must end here, because t
        // still points into the text that was just overwritten.
        line = std::string(key) + " = \"<redacted>\"";
        break;
      }
    }
  }
  return base::Join(lines, "\n");
}

}  // namespace qev::launcher
