/*
 * Runs service answers, given as JSON text, through the builder and checks the resulting
 * configuration, its TOML text and the console output. A golden text fixes the exact format, and
 * parsing the output with a separate TOML library shows that it also means what was intended.
 * Further tests cover the order of fallbacks, the single-port form, the escaping of awkward values
 * and the messages. The fixture's console and CA flag are shared by the builds within one test.
 */
#include "internal/launcher/builder.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <atomic>

#include "base/json/json.h"
#include "internal/launcher/testutil.h"

namespace qev::launcher {
namespace {

using testutil::TestConsole;

// GoogleTest creates a new fixture for each test, so the CA flag starts false every time, while
// several Build calls in one test see it as a single process would.
class BuilderTest : public ::testing::Test {
 protected:
  BuildResult Build(const std::string& json, const Config& c) {
    APIConfigResponse r;
    // Unmarshal returns an error value, so false means success; the JSON is added to the failure
    // text to show which case was malformed.
    EXPECT_FALSE(base::json::Unmarshal(json, &r)) << json;
    return buildQEVCConfig(r, c, BuilderNotices{t.console.get(), &ca_shown});
  }
  TestConsole t;
  std::atomic<bool> ca_shown{false};
};

// The metadata keys are out of order on purpose, the first proxy has no limit of its own, and
// public_port and the local addresses are missing, so the golden text also exercises sorting and
// the fallbacks.
const char kTwoProxies[] = R"({
  "serverAddr": "relay.example.net", "serverPort": 7000,
  "auth": {"method": "token", "token": "s3cret"},
  "proxies": [
    {"name": "mc-tcp", "type": "tcp", "localPort": 25565, "remotePort": 30001,
     "metas": {"device_key": "K3Y", "b": "2", "a": "1"}},
    {"name": "mc", "type": "udp", "localPort": 25565, "remotePort": 30001, "bandwidthLimit": "5MB"}
  ],
  "domain": "play.example.net", "bandwidthLimitMbps": 100
})";

// The first proxy's limit comes from the plan's 100 Mbps, the second keeps its own "5MB", and the
// metadata appears as a, b, device_key. The TLS server name is the default handed to toTOML, since
// the settings give none.
const char kGolden[] = R"(serverAddr = "relay.example.net"
serverPort = 7000
auth.method = "token"
auth.token = "s3cret"
transport.tls.enable = true
transport.tls.useSystemCa = true
transport.tls.serverName = "relay.default.test"
loginFailExit = false

[[proxies]]
name = "mc-tcp"
type = "tcp"
localIP = "127.0.0.1"
localPort = 25565
remotePort = 30001
transport.bandwidthLimit = "12207.03125KB"
transport.bandwidthLimitMode = "server"
metadatas.a = "1"
metadatas.b = "2"
metadatas.device_key = "K3Y"

[[proxies]]
name = "mc"
type = "udp"
localIP = "127.0.0.1"
localPort = 25565
remotePort = 30001
transport.bandwidthLimit = "5MB"
transport.bandwidthLimitMode = "server"
)";

TEST_F(BuilderTest, GoldenTextAndRedaction) {
  BuildResult b = Build(kTwoProxies, Config{.Key = "K3Y"});
  ASSERT_FALSE(b.err);
  std::string text = b.config.toTOML("relay.default.test");
  EXPECT_EQ(text, kGolden);
  EXPECT_EQ(b.config.PublicDomain, "play.example.net");
  // The answer has no public_port, so the value comes from the first proxy's remote port.
  EXPECT_EQ(b.config.PublicPort, 30001);
  EXPECT_EQ(b.config.LocalAddr, "127.0.0.1:25565");

  std::string redacted = redactTOML(text);
  std::string want = kGolden;
  // The counts are the lengths of the replaced texts: auth.token = "s3cret" has 21 characters, and
  // the device_key line below has 28.
  want.replace(want.find("auth.token = \"s3cret\""), 21, "auth.token = \"<redacted>\"");
  want.replace(want.find("metadatas.device_key = \"K3Y\""), 28,
               "metadatas.device_key = \"<redacted>\"");
  EXPECT_EQ(redacted, want);
  // An indented line without spaces around "=" is still recognised, and it comes out in the
  // standard form without its indentation. Other lines and the final line break survive.
  EXPECT_EQ(redactTOML("  auth.token=\"x\"\nkeep\n"), "auth.token = \"<redacted>\"\nkeep\n");

  // The text parses as TOML with the keys the tunnel client reads.
  toml::table parsed = toml::parse(text);
  // Dotted keys such as transport.tls.serverName become nested tables when parsed, hence the
  // chained lookups.
  EXPECT_EQ(parsed["transport"]["tls"]["serverName"].value<std::string>(), "relay.default.test");
  EXPECT_EQ(parsed["proxies"][0]["metadatas"]["device_key"].value<std::string>(), "K3Y");
  EXPECT_EQ(parsed["proxies"][1]["transport"]["bandwidthLimit"].value<std::string>(), "5MB");
}

TEST_F(BuilderTest, ServerAddressPortAndAuth) {
  // Each case gives a minimal answer plus run settings. The local_port in every one provides a
  // proxy, so that the build gets past the "tunnel not configured" check and the server and auth
  // choices can be compared.
  struct Case {
    std::string name;
    std::string json;
    Config config;
    std::string addr;
    int port;
    std::string method, token;
  } cases[] = {
      {"node address",
       R"({"node_public_ip":"203.0.113.5","node_hostname":"n","local_port":1})",
       {},
       "203.0.113.5",
       7000,
       "",
       ""},
      {"host name",
       R"({"node_hostname":"n.example","local_port":1})",
       {},
       "n.example",
       7000,
       "",
       ""},
      {"run settings fill in",
       R"({"local_port":1})",
       {.QEVSAddr = "k.example", .QEVSPort = 7100, .Token = "t"},
       "k.example",
       7100,
       "token",
       "t"},
      {"service port first",
       R"({"serverAddr":"s","serverPort":7200,"local_port":1})",
       {.QEVSPort = 7100},
       "s",
       7200,
       "",
       ""},
      {"overrides",
       R"({"serverAddr":"s","serverPort":7200,"local_port":1})",
       {.QEVSAddr = "o", .QEVSPort = 7300, .QEVSAddrOverride = true, .QEVSPortOverride = true},
       "o",
       7300,
       "",
       ""},
      {"token override",
       R"({"serverAddr":"s","auth":{"method":"oidc","token":"svc"},"local_port":1})",
       {.Token = "cli", .TokenOverride = true},
       "s",
       7000,
       "token",
       "cli"},
      {"service auth",
       R"({"serverAddr":"s","auth":{"token":"svc"},"local_port":1})",
       {.Token = "cli"},
       "s",
       7000,
       "token",
       "svc"},
      {"empty service token",
       R"({"serverAddr":"s","auth":{"method":"token","token":""},"local_port":1})",
       {.Token = "cli"},
       "s",
       7000,
       "",
       ""},
  };
  for (const Case& c : cases) {
    BuildResult b = Build(c.json, c.config);
    ASSERT_FALSE(b.err) << c.name << ": " << b.err.Text();
    EXPECT_EQ(b.config.ServerAddr, c.addr) << c.name;
    EXPECT_EQ(b.config.ServerPort, c.port) << c.name;
    EXPECT_EQ(b.config.AuthMethod, c.method) << c.name;
    EXPECT_EQ(b.config.AuthToken, c.token) << c.name;
    // Authentication lines must appear exactly when there is a token; for the case with an empty
    // service token, this shows that no leftover method is written.
    EXPECT_EQ(b.config.toTOML("d").find("auth.") != std::string::npos, !c.token.empty()) << c.name;
  }
  // The two failures are separated by leaving out one thing at a time: first the address with a
  // port present, then the proxies with an address present.
  EXPECT_EQ(Build(R"({"local_port":1})", {}).err.Text(), "API did not return a server address");
  EXPECT_TRUE(base::Is(Build(R"({"serverAddr":"s"})", {}).err, errTunnelNotConfigured));
}

TEST_F(BuilderTest, SinglePortForms) {
  // The key has five characters, fewer than the eight taken for a device name, so it must be used
  // whole.
  BuildResult both = Build(R"({"serverAddr":"s","local_port":25565,"public_port":30001,
                               "protocol":"both"})",
                           Config{.Key = "abcde"});
  ASSERT_FALSE(both.err);
  ASSERT_EQ(both.config.Proxies.size(), 2u);
  // No plan speed is given, so it is 0 and counts as 10 Mbps, which is 1220.703125KB. The UDP
  // proxy is expected first.
  EXPECT_EQ(
      both.config.Proxies[0],
      (QEVCProxy{"device-abcde", "udp", "127.0.0.1", 25565, 30001, "1220.703125KB", "server", {}}));
  EXPECT_EQ(both.config.Proxies[1].Name, "device-abcde-tcp");
  EXPECT_EQ(both.config.Proxies[1].Type, "tcp");
  EXPECT_EQ(proxiesProtocol(both.config.Proxies), "TCP/UDP");

  BuildResult named =
      Build(R"({"serverAddr":"s","local_port":1,"subdomain":"mc","local_ip":"10.0.0.2",
                                "protocol":"UDP"})",
            Config{.Key = "0123456789"});
  ASSERT_EQ(named.config.Proxies.size(), 1u);
  EXPECT_EQ(named.config.Proxies[0].Name, "mc");
  // The type keeps the service's upper case, because the builder trims it but does not change its
  // letters.
  EXPECT_EQ(named.config.Proxies[0].Type, "UDP") << "only the exact \"both\" makes two";
  EXPECT_EQ(named.config.LocalAddr, "10.0.0.2:1");
  EXPECT_EQ(Build(R"({"serverAddr":"s","local_port":1})", Config{.Key = "0123456789"})
                .config.Proxies[0]
                .Name,
            "device-01234567");
}

TEST_F(BuilderTest, BandwidthLimits) {
  EXPECT_EQ(bandwidthLimitFromMbps(100), "12207.03125KB");
  // Anything but exactly 100 counts as 10 Mbps, including zero, negative and larger speeds.
  for (int mbps : {50, 0, -1, 1000}) EXPECT_EQ(bandwidthLimitFromMbps(mbps), "1220.703125KB");
  // The first proxy inherits the plan's limit and the default type, while the second shows that a
  // proxy's own limit is kept as it was given.
  BuildResult b =
      Build(R"({"serverAddr":"s","proxies":[{"name":"a"},{"name":"b","bandwidthLimit":"5MB"}],
                            "bandwidthLimitMbps":100})",
            {});
  EXPECT_EQ(b.config.Proxies[0].BandwidthLimit, "12207.03125KB");
  EXPECT_EQ(b.config.Proxies[1].BandwidthLimit, "5MB");
  EXPECT_EQ(b.config.Proxies[0].Type, "tcp");
}

TEST_F(BuilderTest, HostileValuesCannotAddSettings) {
  QEVCConfig q;
  // Written without escapes, this value would close its quotes and start an auth.token line of its
  // own.
  q.ServerAddr = "s\"\nauth.token = \"x";
  q.ServerPort = 7000;
  // A trailing backslash would swallow the closing quote if it were not doubled. The remote port
  // of 0 is there for the check that no such line is written.
  q.Proxies.push_back(QEVCProxy{"p\\", "tcp", "127.0.0.1", 1, 0, "", "", {}});
  // These keys cover a space, a dot, a line break, the empty key and one that may stay bare; the
  // last value adds quotes and control characters, of which 0x01 and 0x7F have no short escape.
  q.Proxies[0].Metadatas = {{"a b", "1"},
                            {"x.y", "2"},
                            {"k\nserverPort = 1", "3"},
                            {"", "empty key"},
                            {"ok_key-1", "v\"\nauth.token = \"x\"\t\x01\x7f"}};
  std::string text = q.toTOML("d");
  EXPECT_NE(text.find("metadatas.\"a b\" = \"1\"\n"), std::string::npos);
  EXPECT_NE(text.find("metadatas.\"\" = \"empty key\"\n"), std::string::npos);
  EXPECT_NE(text.find(R"(metadatas.ok_key-1 = "v\"\nauth.token = \"x\"\t\u0001\u007F")"),
            std::string::npos);
  EXPECT_EQ(text.find("remotePort"), std::string::npos) << "no remote port line for 0";

  toml::table parsed = toml::parse(text);
  // The configuration has no token, so an "auth" table could come only from one of the values
  // above.
  EXPECT_FALSE(parsed.contains("auth")) << "nothing was injected";
  EXPECT_EQ(parsed["serverPort"].value<int64_t>(), 7000);
  EXPECT_EQ(parsed["serverAddr"].value<std::string>(), "s\"\nauth.token = \"x");
  toml::table* metas = parsed["proxies"][0]["metadatas"].as_table();
  ASSERT_NE(metas, nullptr);
  // Five entries went in, so five must come out: "x.y" has to stay a single key, and the key with
  // a line break must not turn into a setting.
  EXPECT_EQ(metas->size(), 5u);
  EXPECT_EQ((*metas)["k\nserverPort = 1"].value<std::string>(), "3");
  EXPECT_EQ((*metas)["ok_key-1"].value<std::string>(), "v\"\nauth.token = \"x\"\t\x01\x7f");
  EXPECT_EQ(parsed["proxies"][0]["name"].value<std::string>(), "p\\");
}

TEST_F(BuilderTest, EqualConfigurationsGiveEqualTexts) {
  // Both builds start from the same answer, so their texts must match; the changes that follow
  // then show that metadata and the CA file each affect the text.
  BuildResult a = Build(kTwoProxies, {});
  BuildResult b = Build(kTwoProxies, {});
  EXPECT_EQ(a.config.toTOML("d"), b.config.toTOML("d"));
  a.config.Proxies[0].Metadatas["c"] = "3";
  EXPECT_NE(a.config.toTOML("d"), b.config.toTOML("d"));
  b.config.TLSCAFile = "/ca.pem";
  EXPECT_NE(b.config.toTOML("d").find("transport.tls.trustedCaFile = \"/ca.pem\"\n"),
            std::string::npos);
}

TEST_F(BuilderTest, NoticesAndMessages) {
  // the test checks what follows
  (void)Build(R"({"serverAddr":"s","local_port":1,"client_config":"[common]"})", {});
  (void)Build(R"({"serverAddr":"s","local_port":1,"client_config":"serverAddr = 1"})", {});
  (void)Build(R"({"serverAddr":"s","local_port":1})", Config{.TLSCA = "/ca.pem"});
  // The first build prints both messages. The second finds the CA flag already set and has
  // "serverAddr" in its client_config, so it prints nothing; the third has a CA file and no
  // client_config and is silent too.
  EXPECT_EQ(t.Out(),
            "[INFO] No QEV TLS CA configured; verifying the server certificate with the system CA "
            "store.\n"
            "Warning: API 'client_config' is not an qevc config; using server/proxy fields "
            "instead\n")
      << "the CA notice shows once";

  // A separate console keeps the output of the builds above out of the exact comparison below.
  TestConsole m;
  QEVCConfig q;
  // Types are compared without regard to case, so "TCP" with "udp" is reported as "both", and the
  // name loses its "-tcp".
  q.Proxies = {{"mc-tcp", "TCP", "", 0, 30001, "", "", {}},
               {"mc", "udp", "", 0, 30001, "", "", {}}};
  printTunnelConfigured(q, *m.console);
  // A lone proxy shows its type as spelled, and a name made of nothing but the suffix is printed
  // empty.
  q.Proxies = {{"-tcp", "Tcp", "", 0, 5, "", "", {}}};
  printTunnelConfigured(q, *m.console);
  // Without proxies there is no first entry to describe, so the call must print nothing; the
  // expected output has just two lines.
  q.Proxies.clear();
  printTunnelConfigured(q, *m.console);
  EXPECT_EQ(m.Out(),
            "[INFO] Tunnel configured: name=mc, remote_port=30001, protocol=both\n"
            "[INFO] Tunnel configured: name=, remote_port=5, protocol=Tcp\n");
  EXPECT_EQ(proxiesProtocol({}), "");
  EXPECT_EQ(proxiesProtocol({{"a", "udp", "", 0, 0, "", "", {}}}), "UDP");
  EXPECT_EQ(firstNonEmpty({"  ", " a ", "b"}), "a");
  // A negative number is not zero, so it is returned before the 3.
  EXPECT_EQ(firstNonZero({0, -2, 3}), -2);
}

}  // namespace
}  // namespace qev::launcher
