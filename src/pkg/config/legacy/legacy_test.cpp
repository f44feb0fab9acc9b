// The legacy INI form: the common section and its checks, the walk over the sections with range
// sections, roles, start lists and user prefixes, the section readers and the conversions.
#include "pkg/config/legacy/legacy.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil/tempdir.h"
#include "pkg/config/files/files.h"
#include "pkg/config/v1/typed.h"

namespace qev::config::legacy {
namespace {

namespace fs = std::filesystem;

// Runs short INI texts through the legacy readers and compares the records, map keys and exact
// error texts that come back. Common puts the "[common]" header in front, so callers pass only
// keys; ProxyOf and VisitorOf do the same for one named section and go on to the conversion into
// current records, while Keys flattens the two maps of a walk into one list. These helpers report
// a failed read with EXPECT, so the calling test carries on with whatever was returned. The last
// test works on files instead, after setting the environment snapshot that templates read.
ClientCommonConf Common(const std::string& body) {
  auto [conf, err] = UnmarshalClientConfFromIni("[common]\n" + body);
  EXPECT_FALSE(err) << err.Text();
  return conf;
}

TEST(LegacyCommonTest, ReadsLeniently) {
  EXPECT_EQ(UnmarshalClientConfFromIni("[web]\ntype = tcp\n").second.Text(),
            "invalid configuration file, not found [common] section");
  // The syntax error comes back in place of the missing-section message, so the text has to parse
  // before "[common]" is looked up.
  EXPECT_EQ(UnmarshalClientConfFromIni("[common\n").second.Text(),
            R"(ini: line 1: unterminated section header (no "]"): "[common")");

  ClientCommonConf defaults = Common("");
  EXPECT_EQ(defaults.AuthenticationMethod, "token");
  EXPECT_TRUE(defaults.TCPMux && defaults.LoginFailExit && defaults.TLSEnable &&
              defaults.DisableCustomTLSFirstByte);
  EXPECT_EQ(defaults.Protocol, "tcp");
  EXPECT_FALSE(defaults.Metas.has_value());
  EXPECT_FALSE(defaults.OidcAdditionalEndpointParams.has_value());

  // One key for each reading rule. The doubled backslash is C++ escaping: the reader sees "a, b\,c
  // ,d" for start.
  ClientCommonConf c = Common(
      "server_port = abc\nadmin_port = 7400\ntoken = abc ; note\npprof_enable\ntcp_mux = off\n"
      "login_fail_exit = maybe\nmeta_env = prod\nmeta_ = empty\noidc_additional_aud = x\n"
      "start = a, b\\,c ,d\nheartbeat_interval = -5\n");
  EXPECT_EQ(c.ServerPort, 0);  // not a number: the default
  EXPECT_EQ(c.AdminPort, 7400);
  EXPECT_EQ(c.Token, "abc ; note");  // a comment character belongs to the value
  EXPECT_TRUE(c.PprofEnable);        // a key alone
  EXPECT_FALSE(c.TCPMux);
  EXPECT_TRUE(c.LoginFailExit);  // not a boolean: the default
  // A key that is exactly the prefix has nothing left after the cut and is kept under the empty
  // name.
  EXPECT_EQ(c.Metas, (StringMap{{"env", "prod"}, {"", "empty"}}));
  EXPECT_EQ(c.OidcAdditionalEndpointParams, (StringMap{{"aud", "x"}}));
  // The list splits at its two bare commas only. The escaped one stays inside "b,c" without its
  // backslash, and the space before the last comma is trimmed.
  EXPECT_EQ(c.Start, (std::vector<std::string>{"a", "b,c", "d"}));
  // Reading checks the type, not the range, so a negative number is stored as written.
  EXPECT_EQ(c.HeartbeatInterval, -5);
}

// An empty want means that no error is expected. A timeout of 10 against an interval of 30 fails,
// equal values pass, and a timeout of 0 passes although it is below 30. Protocol names are
// case-sensitive, so "TCP" is refused. For includes the folder must exist, not a matching file, so
// the passing row relies on a /tmp folder on the machine.
TEST(LegacyCommonTest, Validate) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"heartbeat_timeout = 10\nheartbeat_interval = 30\n",
       "invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"},
      {"heartbeat_timeout = 0\nheartbeat_interval = 30\n", ""},
      {"heartbeat_timeout = 30\nheartbeat_interval = 30\n", ""},
      {"protocol = TCP\n", "invalid protocol"},
      {"protocol = wss\n", ""},
      {"includes = /no/such/folder/*.ini\n",
       "include: directory of /no/such/folder/*.ini not exist"},
      {"includes = /tmp/*.ini, extra.ini\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Common(c.body).Validate().Text(), c.want) << c.body;

  ::testing::internal::CaptureStdout();
  base::Error err =
      Common("tls_enable = false\ntls_cert_file = c.pem\ntls_trusted_ca_file = ca.pem\n")
          .Validate();
  // Only the certificate and CA files are set, so there is no line for the key file. The capture
  // must already be running when Validate is called, since that is when the warnings are printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WARNING! tls_cert_file is invalid when tls_enable is false\n"
            "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n");
  // The warnings do not make the configuration invalid.
  EXPECT_FALSE(err);
}

// An entry such as "p:alice.a=a" shows the map key left of the "=" and the record's own name right
// of it, so a user prefix that leaked into the name would be seen. Proxies come before visitors,
// and each map iterates in key order, so the result does not depend on the order of sections in
// the file.
std::vector<std::string> Keys(const ProxyConfsResult& r) {
  std::vector<std::string> out;
  for (const auto& [key, p] : r.proxies)
    out.push_back("p:" + key + "=" + p->GetBaseConfig()->ProxyName);
  for (const auto& [key, v] : r.visitors)
    out.push_back("v:" + key + "=" + v->GetBaseConfig()->ProxyName);
  return out;
}

TEST(LegacySectionsTest, WalkRangesRolesAndStart) {
  // "[common]" and "[DEFAULT]" must give no records, and the spaces around "web" in the range
  // header must not reach the numbered names. The ssh section has neither role nor type and so
  // takes the defaults for both.
  ProxyConfsResult r = LoadAllProxyConfsFromIni(
      "",
      "[common]\n[DEFAULT]\n[range: web ]\ntype = udp\nlocal_port = 6000-6001\n"
      "remote_port = 7000-7001\nuse_encryption = true\n[ssh]\nlocal_port = 22\n"
      "[guest]\nrole = visitor\ntype = stcp\nserver_name = ssh\n",
      {});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"p:ssh=ssh", "p:web_0=web_0", "p:web_1=web_1",
                                               "v:guest=guest"}));
  // Ports are paired by position: 6000 goes with 7000 as web_0, and 6001 with 7001 as web_1. The
  // other keys of the range section are copied to both.
  for (auto [name, local, remote] : {std::tuple{"web_0", 6000, 7000}, {"web_1", 6001, 7001}}) {
    auto* udp = dynamic_cast<const UDPProxyConf*>(r.proxies.at(name).get());
    // The cast also proves that the type key was carried into the numbered section; without it the
    // record would be a tcp one.
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->LocalPort, local);
    EXPECT_EQ(udp->RemotePort, remote);
    EXPECT_TRUE(udp->UseEncryption);
  }

  // With a start list only the named sections are read: the broken one is never looked at.
  r = LoadAllProxyConfsFromIni("alice", "[a]\n[b]\nrole = visitor\ntype = xtcp\n[c]\ntype = nope\n",
                               {"a", "b"});
  ASSERT_FALSE(r.err) << r.err.Text();
  // The start list holds bare section names, while the map keys carry "alice." in front.
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"p:alice.a=a", "v:alice.b=b"}));

  // In the first row three local ports meet two remote ones. Messages quote the range header as
  // written, so "range: web" keeps its space, though its numbered name is the trimmed web_0 and
  // collides with the earlier one. For the section limit, 40000 and 30000 each fit alone but make
  // 70000 together, so the error names the second range.
  struct Case {
    std::string content;
    std::string want;
  } failures[] = {
      {"[range:web]\nlocal_port = 6000-6002\nremote_port = 7000-7001\n",
       "failed to render template for proxy range:web: local ports number should be same with "
       "remote ports number"},
      {"[range:web]\nlocal_port = 6000\n",
       "failed to render template for proxy range:web: local_port or remote_port is empty"},
      {"[range:web]\nlocal_port = 1-x\nremote_port = 1\n",
       "failed to render template for proxy range:web: range number is invalid, "
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      // A numbered name that is already a section is refused, not merged into it.
      {"[web_1]\ntype = http\n[range:web]\nlocal_port = 1-2\nremote_port = 3-4\n",
       "failed to render template for proxy range:web: section web_1 already exists"},
      {"[range:web]\nlocal_port = 1\nremote_port = 2\n[range: web]\nlocal_port = 1\nremote_port = "
       "2\n",
       "failed to render template for proxy range: web: section web_0 already exists"},
      // Range sections add at most 65536 sections in all.
      {"[range:a]\nlocal_port = 1-40000\nremote_port = 1-40000\n"
       "[range:b]\nlocal_port = 1-30000\nremote_port = 1-30000\n",
       "failed to render template for proxy range:b: range sections add more than 65536 sections"},
      {"[x]\nrole = client\n", "proxy x role should be 'server' or 'visitor'"},
      {"[x]\ntype = TCP\n", "failed to parse proxy x, err: invalid type [TCP]"},
      {"[x]\nbandwidth_limit = 10GB\n", "failed to parse proxy x, err: unit not support"},
      {"[x]\nplugin = nope\n", "failed to parse proxy x, err: unknown plugin type: nope"},
      {"[v]\nrole = visitor\ntype = https\n", "failed to parse visitor v, err: type [https] error"},
      {"[v]\nrole = visitor\n", "failed to parse visitor v, err: type shouldn't be empty"},
      {"[v\n", R"(ini: line 1: unterminated section header (no "]"): "[v")"},
  };
  for (const Case& c : failures) {
    // The start list is empty, so every section is read, and one bad section is enough to fail the
    // whole walk.
    EXPECT_EQ(LoadAllProxyConfsFromIni("", c.content, {}).err.Text(), c.want) << c.content;
  }
}

// One section read and converted.
std::shared_ptr<v1::ProxyConfigurer> ProxyOf(const std::string& body) {
  // The section passed on below belongs to this parsed file, which therefore has to stay alive
  // until the record has been read.
  auto [parsed, err] = platform::ini::Parse("[p]\n" + body);
  EXPECT_FALSE(err);
  auto [conf, read_err] = NewProxyConfFromIni("", "p", *parsed.Find("p"));
  EXPECT_FALSE(read_err) << read_err.Text();
  // The result is null when reading gave no record.
  return conf ? Convert_ProxyConf_To_v1(*conf) : nullptr;
}

// The role line matches what a real visitor section holds, but the visitor reader is called
// directly here, so the choice between proxy and visitor is not exercised. The body has to supply
// the type.
std::shared_ptr<v1::VisitorConfigurer> VisitorOf(const std::string& body) {
  auto [parsed, err] = platform::ini::Parse("[v]\nrole = visitor\n" + body);
  EXPECT_FALSE(err);
  auto [conf, read_err] = NewVisitorConfFromIni("", "v", *parsed.Find("v"));
  EXPECT_FALSE(read_err) << read_err.Text();
  return conf ? Convert_VisitorConf_To_v1(*conf) : nullptr;
}

TEST(LegacyConversionTest, Proxies) {
  auto tcp = ProxyOf("name = other\nlocal_port = 22\nmeta_team = a\nbandwidth_limit = 1MB\n");
  EXPECT_EQ(tcp->GetBaseConfig()->Name, "p");    // the section's name, never a name key
  EXPECT_EQ(tcp->GetBaseConfig()->Type, "tcp");  // no type: tcp, in the record too
  EXPECT_EQ(tcp->GetBaseConfig()->Metadatas, (v1::StringMap{{"team", "a"}}));
  // The unit is binary: 1MB is 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(tcp->GetBaseConfig()->Transport.BandwidthLimit.Bytes(), 1 << 20);
  // Null options are how a record without a plugin looks.
  EXPECT_EQ(tcp->GetBaseConfig()->Plugin.Options, nullptr);

  auto http =
      ProxyOf("type = http\nheader_X-Test = 1\nheader_ = e\ncustom_domains = a.com, b.com\n");
  auto* h = dynamic_cast<v1::HTTPProxyConfig*>(http.get());
  ASSERT_NE(h, nullptr);
  // The bare "header_" key survives the conversion as a header with an empty name.
  EXPECT_EQ(h->RequestHeaders.Set, (v1::StringMap{{"X-Test", "1"}, {"", "e"}}));
  EXPECT_EQ(h->CustomDomains, (std::vector<std::string>{"a.com", "b.com"}));

  // The section has no type, so this is a tcp proxy that carries a plugin. Plugin parameters keep
  // their "plugin_" prefix when read, so it is the conversion that has to match them to the option
  // fields.
  auto bridge = ProxyOf(
      "plugin = https2http\nplugin_local_addr = 127.0.0.1:80\nplugin_header_X-From = legacy\n"
      "plugin_header_ = none\nplugin_crt_path = c.crt\n");
  auto* b =
      dynamic_cast<v1::HTTPS2HTTPPluginOptions*>(bridge->GetBaseConfig()->Plugin.Options.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Type, "https2http");
  EXPECT_EQ(b->LocalAddr, "127.0.0.1:80");
  EXPECT_EQ(b->CrtPath, "c.crt");
  // Unlike the http proxy's own headers, a bare "plugin_header_" gives no entry here.
  EXPECT_EQ(b->RequestHeaders.Set, (v1::StringMap{{"X-From", "legacy"}}));

  // Kinds without a row in the older table get their record from the same-named parameters.
  auto plain = ProxyOf(
      "plugin = http2http\nplugin_local_addr = 127.0.0.1:8080\n"
      "plugin_host_header_rewrite = in\nplugin_header_A = 1\n");
  auto* p = dynamic_cast<v1::HTTP2HTTPPluginOptions*>(plain->GetBaseConfig()->Plugin.Options.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Type, "http2http");
  EXPECT_EQ(p->LocalAddr, "127.0.0.1:8080");
  EXPECT_EQ(p->HostHeaderRewrite, "in");
  EXPECT_EQ(p->RequestHeaders.Set, (v1::StringMap{{"A", "1"}}));
  auto raw = ProxyOf("plugin = tls2raw\nplugin_local_addr = a:1\nplugin_key_path = k\n");
  auto* t = dynamic_cast<v1::TLS2RawPluginOptions*>(raw->GetBaseConfig()->Plugin.Options.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->LocalAddr, "a:1");
  EXPECT_EQ(t->KeyPath, "k");
  auto vnet = ProxyOf("plugin = virtual_net\n");
  // The option record exists even though no parameter was given.
  ASSERT_NE(dynamic_cast<v1::VirtualNetPluginOptions*>(vnet->GetBaseConfig()->Plugin.Options.get()),
            nullptr);

  // A converted record survives the JSON round trip that the run-time store makes, strictly.
  for (const auto& record : {tcp, http, bridge, plain, raw, vnet}) {
    std::string json;
    ASSERT_FALSE(record->WriteJSON(&json));
    // The decoder has only the text to go by, so the proxy kind and the plugin kind must both be
    // recoverable from what was written.
    auto [back, err] = v1::DecodeProxyConfigurerJSON(json, true);
    ASSERT_FALSE(err) << json << ": " << err.Text();
    EXPECT_TRUE(back->Equals(*record)) << json;
  }
}

TEST(LegacyConversionTest, Visitors) {
  auto stcp = VisitorOf("type = stcp\nbind_port = abc\nsk = s\nserver_user = bob\n");
  // The unreadable port falls back to 0 without failing the section.
  EXPECT_EQ(stcp->GetBaseConfig()->BindPort, 0);
  EXPECT_EQ(stcp->GetBaseConfig()->BindAddr, "127.0.0.1");
  EXPECT_EQ(stcp->GetBaseConfig()->SecretKey, "s");
  EXPECT_EQ(stcp->GetBaseConfig()->ServerUser, "bob");

  auto xtcp = VisitorOf("type = xtcp\nmax_retries_an_hour = -1\n");
  auto* x = dynamic_cast<v1::XTCPVisitorConfig*>(xtcp.get());
  ASSERT_NE(x, nullptr);
  // The -1 is replaced just as an absent value is, so a zero or negative setting cannot be used to
  // turn retries off.
  EXPECT_EQ(x->MaxRetriesAnHour, 8);
  EXPECT_EQ(x->MinRetryInterval, 90);
  EXPECT_EQ(x->FallbackTimeoutMs, 1000);
  EXPECT_EQ(x->Protocol, "quic");
  // The legacy record has no field for this or for Enabled, so both stay absent instead of
  // receiving a made-up value.
  EXPECT_FALSE(x->NatTraversal.has_value());
  EXPECT_FALSE(x->Enabled.has_value());
}

TEST(LegacyConversionTest, Common) {
  auto c = Convert_ClientCommonConf_To_v1(
      Common("tls_enable = false\nauthenticate_new_work_conns = true\n"
             "authenticate_heartbeats = true\nlog_file = /x.log\nhttp_proxy = http://p:1\n"
             "admin_pwd = pw\nmeta_a = 1\n"));
  // The scopes come in a fixed order, heartbeats first, although the text sets the work connection
  // key first.
  EXPECT_EQ(c->Auth.AdditionalScopes, (std::vector<std::string>{"HeartBeats", "NewWorkConns"}));
  EXPECT_EQ(c->Transport.TLS.Enable, false);  // present and false
  EXPECT_EQ(c->Log.To, "/x.log");
  EXPECT_EQ(c->Transport.ProxyURL, "http://p:1");
  EXPECT_EQ(c->WebServer.Password, "pw");
  EXPECT_EQ(c->Metadatas, (v1::StringMap{{"a", "1"}}));
  // Conversion leaves the record uncompleted, so the checks above see converted values only and
  // those below see what completing does to them.
  ASSERT_FALSE(c->Complete());
  EXPECT_EQ(c->Transport.TLS.Enable, false);  // Complete keeps it
  EXPECT_EQ(c->Transport.TCPMux, true);
}

TEST(LegacyFileTest, RendersIncludesAndChecks) {
  std::string dir = base::testutil::MakeTempDir("legacy-");
  // The snapshot must be set before the first parse, because templates take .Envs from it.
  files::SetEnvSnapshotForTest({{"DIR", dir}, {"PORT", "7001"}});
  // Parent folders are created on demand. The stream is a temporary, so the file is flushed and
  // closed at the end of the statement, before the parser opens it.
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << text;
  };
  // The server_port of 1 is a decoy: it would replace 7001 if the included common section were
  // merged. The port placeholder shows that included files are rendered too.
  write("conf.d/a.ini", "[common]\nserver_port = 1\n[a]\nlocal_port = {{ .Envs.PORT }}\n");
  write("conf.d/b.ini", "[b]\nrole = visitor\ntype = sudp\n");
  write("client.ini",
        "[common]\nserver_port = {{ .Envs.PORT }}\nincludes = {{ .Envs.DIR }}/conf.d/*.ini\n"
        "[main]\n");
  ParseResult r = ParseClientConfig(dir + "/client.ini");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.common.ServerPort, 7001);  // an included [common] is not read
  // These are "a" from the included file and "main" from the file itself; "b" has the visitor role
  // and is counted below.
  EXPECT_EQ(r.proxies.size(), 2u);
  EXPECT_EQ(r.proxies.at("a")->GetBaseConfig()->LocalPort, 7001);
  EXPECT_EQ(r.visitors.size(), 1u);

  write("funcs.ini", "[common]\n{{ parseNumberRange \"1\" }}\n");
  EXPECT_EQ(ParseClientConfig(dir + "/funcs.ini").err.Text(),
            "template: qev:2: function \"parseNumberRange\" not defined");
  write("broken.ini", "[common]\nincludes = {{ .Envs.DIR }}/bad/*.ini\n");
  write("bad/x.ini", "{{ end }}");
  // The main file renders and its include folder exists, so the failure comes from rendering the
  // included file, and the message names that file. make_preferred gives the path the platform's
  // separators.
  EXPECT_EQ(ParseClientConfig(dir + "/broken.ini").err.Text(),
            "getIncludeContents error: render extra config " +
                fs::path(dir + "/bad/x.ini").make_preferred().string() +
                " error: template: qev:1: unexpected {{end}}");
  write("heart.ini", "[common]\nheartbeat_timeout = 1\nheartbeat_interval = 2\n");
  // ParseClientConfig puts "parse config error: " in front of the text that Validate returns.
  EXPECT_EQ(ParseClientConfig(dir + "/heart.ini").err.Text(),
            "parse config error: invalid heartbeat_timeout, heartbeat_timeout is less than "
            "heartbeat_interval");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qev::config::legacy
