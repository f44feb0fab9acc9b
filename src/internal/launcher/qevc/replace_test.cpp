// The supervisor replacing its real tunnel client as fast as the service pushes changes, against
// the relay test peer over TLS: most replacements stop a client in the middle of its login, and
// none of them may leave a connection, a task or a relay session behind.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "base/testutil/descriptors.h"
#include "internal/launcher/launcher_testutil.h"
#include "internal/launcher/qevc/qevc.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tools/relay/relay.h"

namespace qev::launcher::qevc {
namespace {

using namespace std::chrono_literals;

constexpr char kRelayToken[] = "replace-token";
constexpr int kReplacements = 200;

using base::testutil::OpenDescriptors;

// Polls `value` until it is at most `limit` (a watchdog of real time); its last reading.
size_t WaitAtMost(const std::function<size_t()>& value, size_t limit) {
  base::Time until = base::Now() + 30s;
  size_t v = value();
  while (v > limit && base::Now() < until) {
    std::this_thread::sleep_for(10ms);
    v = value();
  }
  return v;
}

class ReplaceTest : public testutil::LauncherFixture {
 protected:
  std::string Tunnel(int local_port) const {
    return base::Sprintf(
        R"({"serverAddr":"127.0.0.1","serverPort":%d,"auth":{"method":"token","token":"%s"},
            "proxies":[{"name":"game","type":"tcp","localPort":%d}]})",
        relay->Port(), kRelayToken, local_port);
  }

  std::unique_ptr<tools::relay::Relay> relay;
};

TEST_F(ReplaceTest, FastReplacementsLeaveOneTunnelsWorth) {
  const platform::tls::testpeer::PKI& pki = platform::tls::testpeer::TestPKI();
  tools::relay::Options ro;
  ro.tls.enable = true;
  ro.tls.cert_file = pki.server_cert_file;
  ro.tls.key_file = pki.server_key_file;
  ro.token = kRelayToken;
  ro.quiet = true;
  relay = std::make_unique<tools::relay::Relay>(ro);
  ASSERT_FALSE(relay->Start());

  service.SetTunnel("K1", Tunnel(20000));
  Config config = MakeConfig("K1");
  config.TLSCA = pki.ca_file;
  config.TLSServerName = "relay.test";
  Env env = MakeEnv();
  env.new_tunnel = NewTunnelFactory("relay.test", t.console.get());
  auto l = NewLauncher(config, env);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task run = base::Go([&, ctx = ctx] { (void)l->Run(ctx); });  // the test checks what follows

  // One tunnel's worth: logged in, its proxy registered, the event stream open.
  ASSERT_TRUE(relay->WaitLiveSessions(1));
  ASSERT_TRUE(relay->WaitPublicAddr("game"));
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  std::this_thread::sleep_for(200ms);  // lets the login's short-lived tasks end
  const size_t fds = OpenDescriptors();
  const size_t tasks = base::LiveTaskCount();

  // Each change arrives while the client started for the previous one is still logging in (a
  // little later or sooner each time, so that every step of the login is met).
  std::mt19937 random(17);
  for (int i = 1; i <= kReplacements; i++) {
    service.SetTunnel("K1", Tunnel(20000 + i % 2));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_GE(service.PushEvent("K1", "config_update", "{}"), 1);
    ASSERT_TRUE(WaitOutput("[INFO] qevc restarted with new config", i));
  }

  ASSERT_TRUE(relay->WaitPublicAddr("game"));
  EXPECT_TRUE(relay->WaitLiveSessions(1));
  EXPECT_LE(WaitAtMost(OpenDescriptors, fds), fds);
  EXPECT_LE(WaitAtMost(base::LiveTaskCount, tasks), tasks);
  EXPECT_EQ(relay->LiveSessions(), 1);

  cancel();
  run.Join();
  EXPECT_TRUE(relay->WaitLiveSessions(0));
}

}  // namespace
}  // namespace qev::launcher::qevc
