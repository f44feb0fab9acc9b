// The configuration text the launcher generates, through every step the launcher takes before
// it starts the tunnel client: load (strict, TOML), complete, filter, complete each record,
// validate with no unsafe features, and hand the records to a config source in an aggregator.
#include <gtest/gtest.h>

#include "pkg/config/load.h"
#include "pkg/config/source/source.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::config::v1::validation {
namespace {

// Two tests take a TOML text through loading, completion and validation and expect no error at any
// step. The first goes the whole way: the records are filtered into run_proxies and run_visitors,
// completed, validated, put into a config source and read back through an aggregator. The second
// swaps one TLS line of the same text and stops after validation. Completion has to come before
// validation, and the values compared later are those left after it.
const char* kGenerated =
    "serverAddr = \"relay.example.com\"\n"
    "serverPort = 7443\n"
    "auth.method = \"token\"\n"
    "auth.token = \"s3cret\"\n"
    "transport.tls.enable = true\n"
    "transport.tls.useSystemCa = true\n"
    "transport.tls.serverName = \"relay.example.com\"\n"
    "loginFailExit = false\n"
    "\n"
    "[[proxies]]\n"
    "name = \"device-abcd1234\"\n"
    "type = \"udp\"\n"
    "localIP = \"127.0.0.1\"\n"
    "localPort = 25565\n"
    "remotePort = 30001\n"
    "transport.bandwidthLimit = \"12207.03125KB\"\n"
    "transport.bandwidthLimitMode = \"server\"\n"
    "metadatas.device_key = \"abcd1234\"\n"
    "metadatas.\"odd key.\\\"x\\\"\" = \"line\\nbreak\"\n"
    "\n"
    "[[proxies]]\n"
    "name = \"device-abcd1234-tcp\"\n"
    "type = \"tcp\"\n"
    "localIP = \"127.0.0.1\"\n"
    "localPort = 25565\n"
    "remotePort = 30001\n"
    "transport.bandwidthLimit = \"1220.703125KB\"\n"
    "transport.bandwidthLimitMode = \"server\"\n";

TEST(LauncherRoadTest, GeneratedTextLoadsCompletesAndValidates) {
  ClientConfig config;
  // ASSERT rather than EXPECT, because the later steps mean nothing on a half-filled config.
  ASSERT_FALSE(LoadConfigure(kGenerated, &config, /*strict=*/true, "toml"));
  ASSERT_FALSE(config.Complete());
  ProxyList proxies;
  for (const auto& p : config.Proxies) proxies.push_back(p.Config);
  VisitorList visitors;
  for (const auto& v : config.Visitors) visitors.push_back(v.Config);
  // From here on the filtered lists are used, not the loaded ones. The checks below index
  // run_proxies by position, so they also need the filter to keep both records in the order of the
  // text.
  auto [run_proxies, run_visitors] = FilterClientConfigurers(&config, proxies, visitors);
  CompleteProxyConfigurers(run_proxies);
  CompleteVisitorConfigurers(run_visitors);

  auto unsafe = policy::security::NewUnsafeFeatures();
  auto [warning, err] = ValidateAllClientConfig(&config, run_proxies, run_visitors, &unsafe);
  EXPECT_FALSE(warning) << warning.Error();
  ASSERT_FALSE(err) << err.Text();

  // What the text says survives completion.
  EXPECT_EQ(config.ServerAddr, "relay.example.com");
  EXPECT_EQ(config.ServerPort, 7443);
  // Comparing with an optional holding false tells an explicit false apart from an unset field,
  // which a plain truth test would not.
  EXPECT_EQ(config.LoginFailExit, std::optional<bool>(false));
  EXPECT_EQ(config.Auth.Method, "token");
  EXPECT_EQ(config.Auth.Token, "s3cret");
  EXPECT_EQ(config.Transport.TLS.Enable, std::optional<bool>(true));
  EXPECT_TRUE(config.Transport.TLS.UseSystemCa);
  EXPECT_EQ(config.Transport.TLS.ServerName, "relay.example.com");
  // Everything else has the defaults the tunnel client relies on.
  const ClientTransportConfig& t = config.Transport;
  EXPECT_EQ(t.Protocol, "tcp");
  EXPECT_EQ(t.WireProtocol, "v1");
  EXPECT_EQ(t.TCPMux, std::optional<bool>(true));
  EXPECT_EQ(t.TCPMuxKeepaliveInterval, 30);
  EXPECT_EQ(t.HeartbeatInterval, -1);
  EXPECT_EQ(t.HeartbeatTimeout, -1);
  EXPECT_EQ(t.DialServerTimeout, 10);
  EXPECT_EQ(t.DialServerKeepAlive, 7200);
  EXPECT_EQ(t.PoolCount, 1);
  EXPECT_EQ(t.QUIC, (QUICOptions{10, 30, 100000}));
  EXPECT_EQ(t.TLS.DisableCustomTLSFirstByte, std::optional<bool>(true));
  EXPECT_EQ(config.Log.Level, "info");
  EXPECT_EQ(config.UDPPacketSize, 1500);
  EXPECT_EQ(config.NatHoleSTUNServer, std::string(kDefaultNatHoleSTUNServer));
  EXPECT_EQ(config.WebServer.Port, 0);
  EXPECT_EQ(config.MetricsServer.Port, 0);

  ASSERT_EQ(run_proxies.size(), 2u);
  const ProxyBaseConfig& udp = *run_proxies[0]->GetBaseConfig();
  EXPECT_EQ(udp.Type, "udp");
  // KB counts 1024 bytes here: 12207.03125 * 1024 = 12500000. The fraction must survive parsing,
  // since 12207 alone would give 12499968. The tcp record works out the same way: 1220.703125 *
  // 1024 = 1250000.
  EXPECT_EQ(udp.Transport.BandwidthLimit.Bytes(), 12500000);
  EXPECT_EQ(udp.Transport.BandwidthLimitMode, "server");
  // The quoted TOML key keeps its dot as part of the name instead of opening a nested table, and
  // its escaped quotes and newline arrive decoded.
  EXPECT_EQ(udp.Metadatas,
            (StringMap{{"device_key", "abcd1234"}, {"odd key.\"x\"", "line\nbreak"}}));
  EXPECT_EQ(run_proxies[1]->GetBaseConfig()->Transport.BandwidthLimit.Bytes(), 1250000);

  msg::NewProxy m;
  run_proxies[0]->MarshalToMsg(&m);
  EXPECT_EQ(m.RemotePort, 30001);
  // The message carries the limit as the text was written, not as the byte count checked above.
  EXPECT_EQ(m.BandwidthLimit, "12207.03125KB");
  EXPECT_EQ(m.BandwidthLimitMode, "server");

  auto aggregator = source::NewAggregator(source::NewConfigSource());
  ASSERT_FALSE(aggregator->ConfigSource()->ReplaceAll(run_proxies, run_visitors));
  auto [loaded, loaded_visitors, load_err] = aggregator->Load();
  ASSERT_FALSE(load_err);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->GetBaseConfig()->Name, "device-abcd1234");
  EXPECT_EQ(loaded[1]->GetBaseConfig()->Name, "device-abcd1234-tcp");
  // Equal content but a different pointer: Load hands out records of its own, not the objects
  // given to ReplaceAll.
  EXPECT_TRUE(loaded[0]->Equals(*run_proxies[0]));
  EXPECT_NE(loaded[0], run_proxies[0]);
}

TEST(LauncherRoadTest, CAFileInsteadOfSystemRoots) {
  std::string text = kGenerated;
  // The searched line must stay in kGenerated exactly as spelled here. If find returned npos,
  // replace would throw std::out_of_range.
  text.replace(text.find("transport.tls.useSystemCa = true"),
               std::string_view("transport.tls.useSystemCa = true").size(),
               "transport.tls.trustedCaFile = \"/etc/qev/ca.pem\"");
  ClientConfig config;
  ASSERT_FALSE(LoadConfigure(text, &config, true, "toml"));
  (void)config.Complete();  // never fails
  // No records and a null feature set, so the client-wide settings alone are judged. The test
  // creates no CA file, so the path has to pass without one being there.
  auto [warning, err] = ValidateAllClientConfig(&config, {}, {}, nullptr);
  EXPECT_FALSE(warning);
  EXPECT_FALSE(err);
  EXPECT_EQ(config.Transport.TLS.TrustedCaFile, "/etc/qev/ca.pem");
  EXPECT_FALSE(config.Transport.TLS.UseSystemCa);
}

}  // namespace
}  // namespace qev::config::v1::validation
