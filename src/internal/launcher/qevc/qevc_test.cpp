/*
 * Checks the path from a launcher configuration to client service options, and to a constructed
 * service, without connecting to a relay. Each test starts from the same valid sample and changes
 * at most its proxies. Results are read back through the configuration aggregator, the same object
 * the service receives.
 */
#include "internal/launcher/qevc/qevc.h"

#include <gtest/gtest.h>

#include "internal/launcher/testutil.h"
#include "pkg/config/source/source.h"

namespace qev::launcher::qevc {
namespace {

// A valid configuration with one TCP proxy. Its second metadata entry has an empty key, which is
// legal but easily lost when the map is written as text and read again.
QEVCConfig Sample() {
  QEVCConfig c;
  c.ServerAddr = "127.0.0.1";
  c.ServerPort = 7000;
  c.AuthMethod = "token";
  c.AuthToken = "T";
  c.Proxies = {{"game",
                "tcp",
                "127.0.0.1",
                25565,
                30001,
                "1220.703125KB",
                "server",
                {{"device_key", "K"}, {"", "empty key"}}}};
  return c;
}

TEST(TunnelServiceTest, GeneratedConfigurationBecomesServiceOptions) {
  testutil::TestConsole t;
  OptionsResult r = BuildServiceOptions(Sample(), "relay.test", *t.console);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.options.Common->ServerAddr, "127.0.0.1");
  EXPECT_EQ(r.options.Common->LoginFailExit, std::optional<bool>(false));
  EXPECT_EQ(r.options.Common->Transport.TLS.ServerName, "relay.test");
  // No file path, no client spec and no store: the options stand on the in-memory source alone.
  EXPECT_TRUE(r.options.ConfigFilePath.empty());
  EXPECT_FALSE(r.options.ClientSpec);
  EXPECT_EQ(r.options.ConfigSourceAggregator->StoreSource(), nullptr);
  auto [proxies, visitors, err] = r.options.ConfigSourceAggregator->Load();
  ASSERT_FALSE(err);
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]->GetBaseConfig()->Metadatas.at(""), "empty key")
      << "an empty metadata key survives the text";
  EXPECT_TRUE(visitors.empty());
  // Empty output also shows that validation gave no warning, since a warning would be printed
  // here.
  EXPECT_EQ(t.Out(), "");

  // The service is built but not run, so this covers construction and closing with a zero drain
  // before any login.
  TunnelServiceResult made = newTunnelService(Sample(), "relay.test", *t.console);
  ASSERT_FALSE(made.err) << made.err.Text();
  made.svc->GracefulClose(base::Duration::zero());
}

TEST(TunnelServiceTest, UnknownProxyTypeFailsTheStart) {
  testutil::TestConsole t;
  QEVCConfig c = Sample();
  // The unknown type is written into the generated text as it stands and is refused when that text
  // is loaded, hence the prefix of the load step.
  c.Proxies[0].Type = "foo";
  TunnelServiceResult made = newTunnelService(c, "relay.test", *t.console);
  ASSERT_TRUE(made.err);
  // Searching backwards from position 0 makes this a "starts with" check.
  EXPECT_EQ(made.err.Text().rfind("invalid generated config: ", 0), 0u) << made.err.Text();
  EXPECT_NE(made.err.Text().find("unknown proxy type: foo"), std::string::npos) << made.err.Text();
}

TEST(TunnelServiceTest, RepeatedNamesKeepTheLaterRecord) {
  testutil::TestConsole t;
  QEVCConfig c = Sample();
  // Both proxies are named "game" and differ only in the local port, 25565 and 25566. The repeat
  // is no error, and the surviving port shows which record was kept.
  c.Proxies.push_back(c.Proxies[0]);
  c.Proxies[1].LocalPort = 25566;
  OptionsResult r = BuildServiceOptions(c, "relay.test", *t.console);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto [proxies, visitors, err] = r.options.ConfigSourceAggregator->Load();
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]->GetBaseConfig()->LocalPort, 25566);
}

}  // namespace
}  // namespace qev::launcher::qevc
