// The virtual network on real TUN devices. Each client is a qevc-run process in a network
// namespace of its own (two devices in one namespace would route over loopback and prove
// nothing), the relay test peer a process in a third, reached over veth pairs; ping crosses the
// virtual network. And a controller on a real device: Stop ends Run at once, and Close gives
// back every task and descriptor. Skipped, with the reason, where TUN devices or namespaces
// cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/task.h"
#include "pkg/vnet/controller.h"
#include "platform/tls/testpeer/testpeer.h"
#include "platform/tun/testns/testns.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using platform::tls::testpeer::Process;
using platform::tls::testpeer::TempDir;

std::string Reason() {
  static const std::string why = [] {
    std::string w = platform::tun::testns::Unavailable();
    if (w.empty() && std::system("command -v ping >/dev/null 2>&1") != 0) w = "ping is missing";
    if (w.empty() && std::system("ip netns list >/dev/null 2>&1") != 0) w = "ip netns fails";
    return w;
  }();
  return why;
}

using platform::tun::testns::Link;
using platform::tun::testns::Netns;
using platform::tun::testns::Sh;

bool WaitText(const Process& p, std::string_view text) {
  return WaitUntil([&] { return p.Log().find(text) != std::string::npos; }, text);
}

std::string VirtualNetToml(const std::string& relayIP, const std::string& user,
                           const std::string& address, const std::string& tables) {
  ClientSettings s;
  s.proxy = false;
  s.user = user;
  s.extra = "featureGates.VirtualNet = true\nvirtualNet.address = \"" + address + "\"\n";
  s.proxies = tables;
  std::string t = ClientToml(7000, s);
  t.replace(t.find("127.0.0.1"), 9, relayIP);
  return t;
}

TEST(RealVirtualNet, PingCrossesIt) {
  if (!Reason().empty()) GTEST_SKIP() << "no real virtual network here: " << Reason();
  Netns relayNs("r"), aliceNs("a"), bobNs("b");
  ASSERT_TRUE(relayNs.ok() && aliceNs.ok() && bobNs.ok());
  ASSERT_TRUE(Link(relayNs, "qa", "10.201.1.1/30", aliceNs, "qb", "10.201.1.2/30"));
  ASSERT_TRUE(Link(relayNs, "qc", "10.201.2.1/30", bobNs, "qd", "10.201.2.2/30"));

  TempDir dir;
  // A fixed port is safe inside a namespace nothing else uses.
  Process relay(
      relayNs.Exec({QEVS_RELAY_BIN, "--addr", "0.0.0.0:7000", "--token", std::string(kToken)}),
      dir.path() + "/relay.log");
  ASSERT_TRUE(WaitText(relay, "relay listening on")) << relay.Log();

  const std::string alice = dir.Write(
      "alice.toml",
      VirtualNetToml("10.201.1.1", "alice", "100.86.0.1/24",
                     "\n[[proxies]]\nname = \"vnet\"\ntype = \"stcp\"\nsecretKey = \"s3cret\"\n"
                     "allowUsers = [\"bob\"]\n[proxies.plugin]\ntype = \"virtual_net\"\n"));
  Process aliceRun(aliceNs.Exec({QEVC_RUN_BIN, alice}), dir.path() + "/alice.log");
  ASSERT_TRUE(WaitText(aliceRun, "[vnet] start proxy success")) << aliceRun.Log();

  const std::string bob =
      dir.Write("bob.toml",
                VirtualNetToml(
                    "10.201.2.1", "bob", "100.86.0.2/24",
                    "\n[[visitors]]\nname = \"vnetv\"\ntype = \"stcp\"\nsecretKey = \"s3cret\"\n"
                    "serverUser = \"alice\"\nserverName = \"vnet\"\nbindPort = -1\n"
                    "[visitors.plugin]\ntype = \"virtual_net\"\ndestinationIP = \"100.86.0.1\"\n"));
  Process bobRun(bobNs.Exec({QEVC_RUN_BIN, bob}), dir.path() + "/bob.log");
  ASSERT_TRUE(WaitText(bobRun, "successfully registered client route for visitor [vnetv]"))
      << bobRun.Log();

  // The first echo may wait for the visitor's stream to the relay; ping sends several.
  EXPECT_EQ(bobNs.Sh("ping -c 3 -i 0.2 -w 30 100.86.0.1"), 0) << "bob:\n"
                                                              << bobRun.Log() << "\nalice:\n"
                                                              << aliceRun.Log();
}

TEST(RealVirtualNet, StopEndsRunAtOnceAndCloseGivesEverythingBack) {
  if (!Reason().empty()) GTEST_SKIP() << "no real virtual network here: " << Reason();
  ASSERT_TRUE(platform::tun::testns::InNewNetns([] {
    const size_t fds = OpenDescriptors(), tasks = base::LiveTaskCount();
    {
      vnet::ControllerPtr ctl = vnet::NewController({.Address = "100.87.0.1/24"});
      ASSERT_FALSE(ctl->Init());
      base::DoneSignal ended;
      base::Error runErr;
      base::Task run = base::Go([&] {
        runErr = ctl->Run();
        ended.Close();
      });
      EXPECT_FALSE(ctl->Stop());
      EXPECT_TRUE(ended.WaitFor(kWatchdog)) << "Run did not end after Stop";
      run.Join();
      EXPECT_TRUE(base::Is(runErr, base::kErrClosed)) << runErr.Text();
    }
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(base::LiveTaskCount(), tasks);
  }));
}

}  // namespace
}  // namespace qev::e2e
