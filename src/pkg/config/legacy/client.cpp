// The legacy file as a whole: rendering, the "[common]" section, includes, range sections and the
// walk over the proxy and visitor sections.
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "pkg/config/files/files.h"
#include "pkg/config/legacy/bind.h"
#include "pkg/config/legacy/legacy.h"
#include "pkg/util/util/util.h"
#include "platform/template/template.h"

namespace qev::config::legacy {
namespace {

namespace fs = std::filesystem;
namespace ini = platform::ini;
using internal::Bindings;

// The table is built on first use and then shared. The "meta_" and "oidc_additional_" keys are not
// in it because their names are open-ended; `UnmarshalClientConfFromIni` collects them by prefix.
const Bindings<ClientCommonConf>& CommonBindings() {
  using C = ClientCommonConf;
  static const Bindings<C> bindings = {
      {"authentication_method", &C::AuthenticationMethod},
      {"authenticate_heartbeats", &C::AuthenticateHeartBeats},
      {"authenticate_new_work_conns", &C::AuthenticateNewWorkConns},
      {"oidc_client_id", &C::OidcClientID},
      {"oidc_client_secret", &C::OidcClientSecret},
      {"oidc_audience", &C::OidcAudience},
      {"oidc_scope", &C::OidcScope},
      {"oidc_token_endpoint_url", &C::OidcTokenEndpointURL},
      {"token", &C::Token},
      {"server_addr", &C::ServerAddr},
      {"server_port", &C::ServerPort},
      {"nat_hole_stun_server", &C::NatHoleSTUNServer},
      {"dial_server_timeout", &C::DialServerTimeout},
      {"dial_server_keepalive", &C::DialServerKeepAlive},
      {"connect_server_local_ip", &C::ConnectServerLocalIP},
      {"http_proxy", &C::HTTPProxy},
      {"log_file", &C::LogFile},
      {"log_way", &C::LogWay},
      {"log_level", &C::LogLevel},
      {"log_max_days", &C::LogMaxDays},
      {"disable_log_color", &C::DisableLogColor},
      {"admin_addr", &C::AdminAddr},
      {"admin_port", &C::AdminPort},
      {"admin_user", &C::AdminUser},
      {"admin_pwd", &C::AdminPwd},
      {"assets_dir", &C::AssetsDir},
      {"pool_count", &C::PoolCount},
      {"tcp_mux", &C::TCPMux},
      {"tcp_mux_keepalive_interval", &C::TCPMuxKeepaliveInterval},
      {"user", &C::User},
      {"dns_server", &C::DNSServer},
      {"login_fail_exit", &C::LoginFailExit},
      {"start", &C::Start},
      {"protocol", &C::Protocol},
      {"quic_keepalive_period", &C::QUICKeepalivePeriod},
      {"quic_max_idle_timeout", &C::QUICMaxIdleTimeout},
      {"quic_max_incoming_streams", &C::QUICMaxIncomingStreams},
      {"tls_enable", &C::TLSEnable},
      {"tls_cert_file", &C::TLSCertFile},
      {"tls_key_file", &C::TLSKeyFile},
      {"tls_trusted_ca_file", &C::TLSTrustedCaFile},
      {"tls_server_name", &C::TLSServerName},
      {"disable_custom_tls_first_byte", &C::DisableCustomTLSFirstByte},
      {"heartbeat_interval", &C::HeartbeatInterval},
      {"heartbeat_timeout", &C::HeartbeatTimeout},
      {"udp_packet_size", &C::UDPPacketSize},
      {"includes", &C::IncludeConfigFiles},
      {"pprof_enable", &C::PprofEnable},
  };
  return bindings;
}

// Reads the text as UTF-8 whatever the platform's native path encoding is.
fs::path PathOf(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The included files' rendered text, each followed by a line feed.
std::pair<std::string, base::Error> getIncludeContents(const std::vector<std::string>& patterns) {
  // Patterns are taken in their given order and the files of each in the order `IncludedFiles`
  // returns. The first failure discards the text gathered so far. Nothing here looks for further
  // includes inside an included file.
  std::string out;
  for (const std::string& pattern : patterns) {
    files::IncludedFilesResult included = files::IncludedFiles(pattern);
    if (included.err) return {"", included.err};
    for (const std::string& path : included.paths) {
      auto [text, err] = GetRenderedConfFromFile(path);
      if (err) return {"", base::Errorf("render extra config %s error: %v", path, err)};
      out += text;
      // Without the line feed, a file whose last line is unterminated would run into the first
      // line of the next file.
      out += '\n';
    }
  }
  return {std::move(out), {}};
}

}  // namespace

ClientCommonConf GetDefaultClientConf() {
  return ClientCommonConf{};
}

// Checks run in a fixed order and the first failure is returned. Unused TLS settings only cause a
// warning on standard output, so they do not stop the load.
base::Error ClientCommonConf::Validate() const {
  // The two are compared only when both are positive: a timeout of 20 with an interval of 30
  // fails, while a timeout of 0 or below passes with any interval.
  if (HeartbeatTimeout > 0 && HeartbeatInterval > 0 && HeartbeatTimeout < HeartbeatInterval) {
    return base::NewError(
        "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval");
  }
  if (!TLSEnable) {
    for (const auto& [key, value] :
         {std::pair{"tls_cert_file", &TLSCertFile}, std::pair{"tls_key_file", &TLSKeyFile},
          std::pair{"tls_trusted_ca_file", &TLSTrustedCaFile}}) {
      if (!value->empty()) std::printf("WARNING! %s is invalid when tls_enable is false\n", key);
    }
    std::fflush(stdout);
  }
  static constexpr std::string_view kProtocols[] = {"tcp", "kcp", "quic", "websocket", "wss"};
  // The comparison is exact and case-sensitive, so "TCP" is refused.
  if (std::find(std::begin(kProtocols), std::end(kProtocols), Protocol) == std::end(kProtocols)) {
    return base::NewError("invalid protocol");
  }
  // Only the folder of each pattern has to exist at this point; a pattern that matches no file is
  // not an error.
  for (const std::string& include : IncludeConfigFiles) {
    fs::path given = PathOf(include);
    std::error_code ec;
    fs::path dir = fs::absolute(given.has_parent_path() ? given.parent_path() : fs::path("."), ec);
    if (ec) {
      return base::Errorf("include: parse directory of %s failed: %v", include, ec.message());
    }
    if (fs::status(dir, ec).type() == fs::file_type::not_found) {
      return base::Errorf("include: directory of %s not exist", include);
    }
  }
  return {};
}

// Collects the keys that begin with `prefix`, with the prefix cut off: for "meta_", the key
// "meta_zone" is stored as "zone". No match gives nullopt and not an empty map, which lets the
// conversion leave the target's map alone.
std::optional<StringMap> GetMapWithoutPrefix(const ini::Section& section, std::string_view prefix) {
  std::optional<StringMap> out;
  for (const auto& [key, value] : section.Keys()) {
    if (key.starts_with(prefix)) {
      if (!out) out.emplace();
      (*out)[key.substr(prefix.size())] = value;
    }
  }
  return out;
}

// Works like `GetMapWithoutPrefix`, but the stored keys keep their prefix. The plugin code in
// conversion.cpp looks parameters up by such full names, for example "plugin_local_addr".
std::optional<StringMap> GetMapByPrefix(const ini::Section& section, std::string_view prefix) {
  std::optional<StringMap> out;
  for (const auto& [key, value] : section.Keys()) {
    if (key.starts_with(prefix)) {
      if (!out) out.emplace();
      (*out)[key] = value;
    }
  }
  return out;
}

// Executes `content` as a template whose data is the environment snapshot, with no extra
// functions. On failure both members of the pair may be filled, so callers must test the error
// before using the text.
std::pair<std::string, base::Error> RenderContent(std::string_view content) {
  static const platform::tmpl::FuncMap none;
  platform::tmpl::RenderResult r =
      platform::tmpl::Render("qev", content, none, files::TemplateData(files::GetValues()));
  return {std::move(r.text), r.err};
}

std::pair<std::string, base::Error> GetRenderedConfFromFile(const std::string& path) {
  base::ReadFileResult file = files::ReadConfigFile(path);
  if (file.err) return {"", file.err};
  return RenderContent(file.data);
}

// Expects text that is already rendered and reads only its "[common]" section. The result is not
// validated; `ParseClientConfig` calls `Validate` as a separate step.
std::pair<ClientCommonConf, base::Error> UnmarshalClientConfFromIni(std::string_view content) {
  ini::ParseResult parsed = ini::Parse(content);
  if (parsed.err) return {{}, parsed.err};
  const ini::Section* common = parsed.file.Find("common");
  if (common == nullptr) {
    return {{}, base::NewError("invalid configuration file, not found [common] section")};
  }
  // Starting from the defaults matters: a key that is missing, or a number or boolean that does
  // not read, leaves the default standing.
  ClientCommonConf conf = GetDefaultClientConf();
  CommonBindings().Apply(*common, &conf);
  conf.Metas = GetMapWithoutPrefix(*common, "meta_");
  conf.OidcAdditionalEndpointParams = GetMapWithoutPrefix(*common, "oidc_additional_");
  return {std::move(conf), {}};
}

// Expands one range section into numbered plain sections, pairing the ports by position. If
// "range:test" has local ports 6000 and 6001 and remote ports 7000 and 7001, it adds "test_0" with
// 6000 and 7000, and "test_1" with 6001 and 7001. The port lists are checked in full before the
// first section is added.
base::Error renderRangeProxyTemplates(ini::File& file, const ini::Section& range,
                                      size_t max_sections) {
  std::string local_text = range.Value("local_port");
  std::string remote_text = range.Value("remote_port");
  if (local_text.empty() || remote_text.empty()) {
    return base::NewError("local_port or remote_port is empty");
  }
  auto [local, local_err] = util::ParseRangeNumbers(local_text);
  if (local_err) return local_err;
  auto [remote, remote_err] = util::ParseRangeNumbers(remote_text);
  if (remote_err) return remote_err;
  if (local.size() != remote.size()) {
    return base::NewError("local ports number should be same with remote ports number");
  }
  if (local.empty()) return base::NewError("local_port and remote_port is necessary");
  // `max_sections` is what earlier ranges have left of the budget, while the message names the
  // limit for the whole file.
  if (local.size() > max_sections) {
    return base::Errorf("range sections add more than %d sections", kMaxRangeSections);
  }
  // 6 is the length of "range:", so the caller must pass only sections whose name starts with it.
  // Trimming makes "range: test" and "range:test" yield the same base name.
  std::string base_name(base::TrimSpace(std::string_view(range.Name()).substr(6)));
  for (size_t i = 0; i < local.size(); i++) {
    std::string name = base::Sprintf("%s_%d", base_name, i);
    // `GetOrAdd` would otherwise hand back the existing section and its keys would be overwritten.
    // Sections added by an earlier range count as existing too.
    if (file.Find(name) != nullptr) return base::Errorf("section %s already exists", name);
    ini::Section& section = file.GetOrAdd(name);
    // The copy comes first because it also brings over the range's port lists, which the two lines
    // after it replace with single ports.
    for (const auto& [key, value] : range.Keys()) section.Set(key, value);  // copySection
    section.Set("local_port", std::to_string(local[i]));
    section.Set("remote_port", std::to_string(remote[i]));
  }
  return {};
}

// Parses the text, expands the range sections, then builds a proxy or visitor from each remaining
// section that `start` admits. Any error drops the whole result, so a caller does not receive part
// of the sections.
ProxyConfsResult LoadAllProxyConfsFromIni(std::string_view user, std::string_view content,
                                          const std::vector<std::string>& start) {
  ini::ParseResult parsed = ini::Parse(content);
  if (parsed.err) return {{}, {}, parsed.err};
  ini::File& file = parsed.file;
  // With the user "u", the section "ssh" is stored under "u.ssh"; without a user the prefix is
  // empty and the name stays as it is.
  std::string prefix = user.empty() ? "" : std::string(user) + ".";
  std::set<std::string, std::less<>> start_set(start.begin(), start.end());

  // The ranges are gathered before any is expanded, since expanding adds sections and the walk
  // must not run over a growing list.
  std::vector<const ini::Section*> ranges;
  for (const auto& section : file.Sections()) {
    if (section->Name().starts_with("range:")) ranges.push_back(section.get());
  }
  size_t own_sections = file.Sections().size();
  for (const ini::Section* range : ranges) {
    // Counts what the ranges have added so far. If the first adds 3 sections, the second may add
    // at most `kMaxRangeSections` - 3. The subtraction below cannot wrap, because each expansion
    // stays within the budget it was given.
    size_t added = file.Sections().size() - own_sections;
    if (base::Error err = renderRangeProxyTemplates(file, *range, kMaxRangeSections - added)) {
      return {
          {}, {}, base::Errorf("failed to render template for proxy %s: %v", range->Name(), err)};
    }
  }

  ProxyConfsResult out;
  for (const auto& section : file.Sections()) {
    const std::string& name = section->Name();
    // Range sections are only templates by now; their numbered copies are in the file and are
    // handled as ordinary sections.
    if (name == ini::kDefaultSection || name == "common" || name.starts_with("range:")) continue;
    // `start` is compared with the section name without the user prefix. For a range it has to
    // list the numbered names, such as "test_0", not "range:test".
    if (!start_set.empty() && start_set.count(name) == 0) continue;
    std::string role = section->Value("role");
    // A section without a role is a proxy, the same as one with the role "server".
    if (role.empty() || role == "server") {
      auto [proxy, err] = NewProxyConfFromIni(prefix, name, *section);
      if (err) return {{}, {}, base::Errorf("failed to parse proxy %s, err: %v", name, err)};
      out.proxies[prefix + name] = std::move(proxy);
    } else if (role == "visitor") {
      auto [visitor, err] = NewVisitorConfFromIni(prefix, name, *section);
      if (err) return {{}, {}, base::Errorf("failed to parse visitor %s, err: %v", name, err)};
      out.visitors[prefix + name] = std::move(visitor);
    } else {
      return {{}, {}, base::Errorf("proxy %s role should be 'server' or 'visitor'", name)};
    }
  }
  return out;
}

// The order of the steps matters: the main file's "[common]" section must be read and validated
// before its include patterns are followed, and its user and start list are needed to load the
// sections. The records returned are still in the legacy form.
ParseResult ParseClientConfig(const std::string& path) {
  ParseResult out;
  auto [content, render_err] = GetRenderedConfFromFile(path);
  if (render_err) return {{}, {}, {}, render_err};
  auto [common, common_err] = UnmarshalClientConfFromIni(content);
  if (common_err) return {{}, {}, {}, common_err};
  if (base::Error err = common.Validate()) {
    return {{}, {}, {}, base::Errorf("parse config error: %v", err)};
  }
  auto [included, include_err] = getIncludeContents(common.IncludeConfigFiles);
  if (include_err) return {{}, {}, {}, base::Errorf("getIncludeContents error: %v", include_err)};
  // The included text is joined only after the common settings were read, so a "[common]" section
  // in an included file does not change them. The line feed keeps an unterminated last line of the
  // main file apart from the included text.
  std::string sections = content + "\n" + included;
  ProxyConfsResult confs = LoadAllProxyConfsFromIni(common.User, sections, common.Start);
  if (confs.err) return {{}, {}, {}, confs.err};
  // Moved only now, because the call above still reads the user and the start list from `common`.
  out.common = std::move(common);
  out.proxies = std::move(confs.proxies);
  out.visitors = std::move(confs.visitors);
  return out;
}

}  // namespace qev::config::legacy
