// The relay test peer and the tunnel client as programs of their own: a relay process killed and
// started again mid-session, and qevc-run from a configuration file until it is told to stop.
#include <gtest/gtest.h>

#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using platform::tls::testpeer::Process;
using platform::tls::testpeer::TempDir;
using tools::relay::Relay;
using namespace std::chrono_literals;

std::unique_ptr<Process> StartRelayProcess(const TempDir& dir, int port, const std::string& log) {
  auto p = std::make_unique<Process>(
      std::vector<std::string>{QEVS_RELAY_BIN, "--addr", "127.0.0.1:" + std::to_string(port),
                               "--token", std::string(kToken)},
      dir.path() + "/" + log);
  EXPECT_TRUE(platform::tls::testpeer::WaitForTCP(port)) << p->Log();
  return p;
}

TEST(Process, RelayKilledAndStartedAgain) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  TempDir dir;
  // Held through the relay's restart, so that nothing else takes the port meanwhile.
  platform::tls::testpeer::ReservedPort reserved;
  const int port = reserved.port();
  auto relay = StartRelayProcess(dir, port, "relay1.log");
  Client client(ClientToml(port, ClientSettings{}));
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
  // Each relay stops cleanly, with a client still logged in to it.
  EXPECT_EQ(relay->Stop(), 0) << relay->Log();
  relay.reset();
  ASSERT_TRUE(WaitLog(log.out(), "connect to server error: "));
  relay = StartRelayProcess(dir, port, "relay2.log");
  EXPECT_TRUE(WaitLog(log.out(), "[web] start proxy success", 2));
  EXPECT_EQ(CountLog(log.out(), "login to server success"), 2u);
  EXPECT_EQ(relay->Stop(), 0) << relay->Log();
}

TEST(Process, QevcRunServesUntilStopped) {
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  TempDir dir;
  std::string toml = dir.Write("client.toml", ClientToml(relay.Port(), s));
  {
    Process client({QEVC_RUN_BIN, toml}, dir.path() + "/client.log");
    ASSERT_TRUE(relay.WaitPublicAddr("web")) << client.Log();
    EXPECT_TRUE(relay.WaitLiveSessions(1));
    // Built with sanitizers, a task that outlived the client would make this 1.
    EXPECT_EQ(client.Stop(), 0) << client.Log();
  }
  // It stopped gracefully: the proxy was withdrawn before the session ended.
  EXPECT_TRUE(relay.WaitLiveSessions(0));
  EXPECT_EQ(relay.ReceivedOf<msg::CloseProxy>().size(), 1u);
}

}  // namespace
}  // namespace qev::e2e
