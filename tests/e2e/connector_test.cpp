// The default connector against the relay test peer: what `Open`, `Connect` and `Close` dial and
// close with and without the multiplexer, an IPv6 literal as the server address, relays whose
// certificate does not verify on every transport with TLS, and settings that cannot be used,
// which dial nothing.
#include <gtest/gtest.h>

#include "base/format.h"
#include "client/connector.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"
#include "tools/clientrun/clientrun.h"

namespace qev::e2e {
namespace {

using tools::relay::Relay;
using namespace std::chrono_literals;

// Waits until the relay has accepted `n` transport connections.
bool WaitTransportConns(const Relay& relay, int64_t n,
                        std::source_location where = std::source_location::current()) {
  return WaitUntil([&] { return relay.GetCounters().transport_conns >= n; },
                   base::Sprintf("%d transport connections", n), kWatchdog, where);
}

client::ClientCommonConfigPtr CommonOf(const std::string& toml) {
  tools::clientrun::LoadResult loaded = tools::clientrun::LoadServiceOptions(toml);
  EXPECT_FALSE(loaded.err) << loaded.err.Text();
  return loaded.options.Common;
}

class ConnectorStreams : public testing::TestWithParam<bool> {};

// With the multiplexer, `Open` dials the one connection and `Close` ends every stream on it;
// without, `Open` dials nothing, every `Connect` dials its own, and `Close` leaves them to
// their owners.
TEST_P(ConnectorStreams, OpenConnectAndClose) {
  const bool mux = GetParam();
  ClientSettings s;
  s.mux = mux;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  client::ConnectorPtr connector =
      client::NewConnector(base::Background(), CommonOf(ClientToml(relay.Port(), s)));
  ASSERT_FALSE(connector->Open());
  if (mux) {
    ASSERT_TRUE(WaitTransportConns(relay, 1));
  }
  EXPECT_EQ(relay.GetCounters().transport_conns, mux ? 1 : 0);

  std::vector<base::ConnPtr> streams;
  for (int i = 0; i < 2; ++i) {
    base::ConnResult c = connector->Connect();
    ASSERT_FALSE(c.err) << c.err.Text();
    streams.push_back(c.conn);
  }
  ASSERT_TRUE(WaitTransportConns(relay, mux ? 1 : 2));
  EXPECT_EQ(relay.GetCounters().transport_conns, mux ? 1 : 2);

  EXPECT_FALSE(connector->Close());
  EXPECT_FALSE(connector->Close());  // acts once
  base::ConnResult after = connector->Connect();
  if (mux) {
    EXPECT_TRUE(after.err) << "a stream of a closed session";
    for (const base::ConnPtr& stream : streams) {
      // fails only when closed or without deadlines
      (void)stream->SetReadDeadline(base::Now() + kWatchdog);
      uint8_t b;
      base::IoResult r = stream->Read(std::span(&b, 1));
      ASSERT_TRUE(r.err);
      EXPECT_FALSE(base::IsTimeout(r.err)) << "the stream was left open";
    }
  } else {
    ASSERT_FALSE(after.err) << after.err.Text();
    streams.push_back(after.conn);
    EXPECT_TRUE(WaitTransportConns(relay, 3));
  }
  // nothing to do if closing fails
  for (const base::ConnPtr& stream : streams) (void)stream->Close();
}

// A relay certificate that does not verify is named in every failed login, with the multiplexer
// (where the handshake fails on the session's receive task, racing the first stream's open) as
// without it.
TEST_P(ConnectorStreams, UnverifiedCertificateIsNamedEveryTime) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  s.mux = GetParam();
  s.tls = true;
  s.ca_file = platform::tls::testpeer::TestPKI().other_ca_file;
  s.server_name = "relay.test";
  s.login_fail_exit = true;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  for (int attempt = 0; attempt < 20; ++attempt) {
    Client client(ClientToml(relay.Port(), s));
    client.Start();
    base::Error err = client.Wait();
    EXPECT_NE(err.Text().find("tls: certificate verification failed"), std::string::npos)
        << "attempt " << attempt << ": " << err.Text();
  }
  EXPECT_EQ(CountLog(log.out(), "connect to server error: tls: certificate verification failed"),
            20u);
}

INSTANTIATE_TEST_SUITE_P(All, ConnectorStreams, testing::Bool(),
                         [](const auto& info) { return info.param ? "Mux" : "OwnConns"; });

TEST(Connector, IPv6LiteralServerAddress) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  tools::relay::Options o = RelayOptionsFor(s);
  o.addr = "[::1]:0";
  Relay relay(o);
  if (base::Error err = relay.Start()) GTEST_SKIP() << "no IPv6 loopback: " << err.Text();
  std::string toml = ClientToml(relay.Port(), s);
  const std::string loopback4 = "serverAddr = \"127.0.0.1\"";
  toml.replace(toml.find(loopback4), loopback4.size(), "serverAddr = \"::1\"");
  Client client(toml);
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success")) << client.Wait().Text();
  EXPECT_EQ(relay.Addr(), "[::1]:" + std::to_string(relay.Port()));
  EXPECT_EQ(relay.ReceivedOf<msg::Login>().size(), 1u);
}

struct FailedLoginCase {
  std::string name;
  ClientSettings settings;
  std::string line;    // logged once
  std::string absent;  // never logged (when set)
  bool dials = true;   // false: nothing reaches the relay at all
};

class FailedLogins : public testing::TestWithParam<FailedLoginCase> {};

// Under loginFailExit the first login fails with its own line, and no Login reaches the relay.
TEST_P(FailedLogins, EndRunBeforeAnyLogin) {
  const FailedLoginCase& c = GetParam();
  ClientSettings s = c.settings;
  s.login_fail_exit = true;
  Tunnel t(s);
  ASSERT_TRUE(t.Start());
  base::Error err = t.client().Wait();
  EXPECT_NE(err.Text().find("login to the server failed: "), std::string::npos) << err.Text();
  EXPECT_EQ(CountLog(t.log(), c.line), 1u);
  if (!c.absent.empty()) {
    EXPECT_EQ(CountLog(t.log(), c.absent), 0u);
  }
  EXPECT_TRUE(t.relay().ReceivedOf<msg::Login>().empty());
  if (!c.dials) {
    EXPECT_EQ(t.relay().GetCounters().transport_conns, 0);
  }
}

std::vector<FailedLoginCase> FailedLoginCases() {
  const auto& pki = platform::tls::testpeer::TestPKI();
  ClientSettings other_ca;
  other_ca.tls = true;
  other_ca.ca_file = pki.other_ca_file;
  other_ca.server_name = "relay.test";
  ClientSettings wrong_name = other_ca;
  wrong_name.ca_file = pki.ca_file;
  wrong_name.server_name = "other.test";
  ClientSettings wss = other_ca;
  wss.protocol = "wss";
  ClientSettings quic = other_ca;
  quic.protocol = "quic";
  // QUIC without TLS settings still verifies the relay, against the system's roots, which do
  // not hold the test CA.
  ClientSettings quic_system_roots;
  quic_system_roots.protocol = "quic";
  quic_system_roots.server_name = "relay.test";
  ClientSettings proxy;
  proxy.extra = "transport.proxyURL = \"http://\"\n";
  ClientSettings ca_file;
  ca_file.tls = true;
  ca_file.ca_file = "/nonexistent/ca.pem";

  // A certificate that does not verify: the settings were sound, so they built.
  const std::string refused = "connect to server error: ";
  const std::string unbuilt = "fail to build tls configuration";
  return {{"TcpOtherCA", other_ca, refused, unbuilt},
          {"TcpWrongServerName", wrong_name, refused, unbuilt},
          {"WssOtherCA", wss, refused, unbuilt},
          {"QuicOtherCA", quic, refused, unbuilt},
          {"QuicSystemRoots", quic_system_roots, refused, unbuilt},
          // Settings the connector cannot use dial nothing.
          {"ProxyURLWithoutHost", proxy, "fail to parse proxy url", "", false},
          {"MissingCAFile", ca_file, "fail to build tls configuration, err: ", "", false}};
}

INSTANTIATE_TEST_SUITE_P(All, FailedLogins, testing::ValuesIn(FailedLoginCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qev::e2e
