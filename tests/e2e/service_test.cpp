// The service's configuration paths: a virtual network whose device cannot be opened, reloads of
// the proxies while logged in and while logged out, and a new login while the replaced control
// still serves a work connection.
#include <gtest/gtest.h>

#include <atomic>

#include "base/net.h"
#include "base/timer.h"
#include "platform/tls/testpeer/testpeer.h"
#include "platform/tun/tun.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Relay;
using namespace std::chrono_literals;

config::ProxyList TCPProxy(const std::string& name) {
  auto p = std::make_shared<config::v1::TCPProxyConfig>();
  p->Name = name;
  p->Type = "tcp";
  p->LocalPort = 1;
  p->Complete();
  return {p};
}

// As on a platform without TUN devices: Run ends with the opener's error before any login.
TEST(Service, AVirtualNetDeviceThatCannotBeOpenedEndsRun) {
  ClientSettings s;
  s.extra = "featureGates.VirtualNet = true\nvirtualNet.address = \"100.86.0.1/24\"\n";
  std::string asked;
  TunnelOptions options;
  options.adjust = [&](client::ServiceOptions& o) {
    o.TunOpener = [&](const base::Context&, const std::string& addr) {
      asked = addr;
      return platform::tun::OpenResult{nullptr, platform::tun::UnsupportedError()};
    };
  };
  Tunnel t(s, std::move(options));
  ASSERT_TRUE(t.Start());
  const std::string want = platform::tun::UnsupportedError().Text();
  EXPECT_EQ(t.client().Wait().Text(), want);
  EXPECT_EQ(asked, "100.86.0.1/24");
  EXPECT_EQ(CountLog(t.log(), "init virtual network controller error: " + want), 1u);
  EXPECT_EQ(t.relay().GetCounters().transport_conns, 0);
}

TEST(Service, ReloadReplacesTheRunningProxies) {
  Tunnel t;
  ASSERT_TRUE(t.StartUntil());
  Relay& relay = t.relay();
  Client& client = t.client();

  ASSERT_FALSE(client.service().UpdateAllConfigurer(TCPProxy("api"), {}));
  ASSERT_TRUE(WaitLog(t.log(), "[api] start proxy success"));
  ASSERT_TRUE(relay.WaitReceived("CloseProxy", 1));
  EXPECT_EQ(relay.ReceivedOf<msg::CloseProxy>().at(0).ProxyName, "web");

  // A reload that needs the virtual network, which was not started, changes nothing.
  auto common = std::make_shared<config::v1::ClientCommonConfig>();
  common->VirtualNet.Address = "100.86.0.1/24";
  EXPECT_EQ(client.service().UpdateConfigSource(common, TCPProxy("other"), {}).Text(),
            "VirtualNet-dependent configuration requires a VirtualNet runtime enabled at "
            "startup; restart qevc after configuring featureGates.VirtualNet and "
            "virtualNet.address");
  EXPECT_EQ(EchoThrough(relay.PublicAddr("api"), "unchanged"), "unchanged");
  EXPECT_EQ(relay.ReceivedOf<msg::CloseProxy>().size(), 1u);
  EXPECT_EQ(relay.ReceivedOf<msg::NewProxy>().size(), 2u);
}

TEST(Service, ReloadWhileLoggedOutWaitsForTheNextLogin) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  base::FakeClock clock;
  ClientSettings s;
  platform::tls::testpeer::ReservedPort reserved;  // refuses until the relay listens on it
  const int port = reserved.port();
  tools::relay::Options o = RelayOptionsFor(s);
  o.addr = reserved.Addr();
  Relay relay(o);
  Client client(ClientToml(port, s), &clock);
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "connect to server error: "));
  ASSERT_FALSE(client.service().UpdateAllConfigurer(TCPProxy("api"), {}));
  ASSERT_FALSE(relay.Start());
  ASSERT_TRUE(StepUntil(
      clock, [&] { return CountLog(log.out(), "start proxy success") > 0; }, 1s, 60s));
  EXPECT_TRUE(WaitLog(log.out(), "[api] start proxy success"));
  std::vector<msg::NewProxy> registered = relay.ReceivedOf<msg::NewProxy>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].ProxyName, "api");
}

// A work connection of the replaced control that is still busy (as in its 10 s local dial) holds
// up neither the new login nor a reload; the service's end still waits for it: Run returns only
// once its task has ended.
TEST(Service, ALoginDoesNotWaitForTheReplacedControlsWorkConnections) {
  base::DoneSignal entered, release;
  std::atomic<bool> gaveUp{false}, ended{false};
  TunnelOptions options;
  options.adjust = [&](client::ServiceOptions& o) {
    o.HandleWorkConnCb = [&](const config::v1::ProxyBaseConfig&, base::ConnPtr conn,
                             const msg::StartWorkConn&) {
      entered.Close();
      if (!release.WaitFor(20s)) gaveUp = true;  // bounded: a failing test still ends
      (void)conn->Close();                       // nothing to do if closing fails
      ended = true;
      return false;
    };
  };
  Tunnel t({}, std::move(options));
  ASSERT_TRUE(t.StartUntil());
  base::ConnResult user = base::DialTCP(t.relay().PublicAddr("web"), {.timeout = 10s});
  ASSERT_FALSE(user.err);
  ASSERT_TRUE(entered.WaitFor(kWatchdog));

  client::Service& service = t.client().service();
  std::weak_ptr<client::Control> replaced = client::ServiceTestHooks::CurrentControl(service);
  t.relay().DropSessions();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::shared_ptr<client::Control> now =
            client::ServiceTestHooks::CurrentControl(service).lock();
        return now && now != replaced.lock();
      },
      "the new login's control"));
  ASSERT_FALSE(service.UpdateAllConfigurer(TCPProxy("api"), {}));
  EXPECT_TRUE(WaitLog(t.log(), "[api] start proxy success"));
  EXPECT_FALSE(gaveUp) << "the reload waited for the replaced control";

  // Released a while after the close, which Run must wait for.
  service.Close();
  base::Timer releasing = base::AfterFunc(
      1s, [release] { release.Close(); }, nullptr, base::CallbackKind::kNonBlocking);
  EXPECT_FALSE(t.client().Wait());
  EXPECT_TRUE(ended) << "Run returned before the replaced control's work connection ended";
  EXPECT_TRUE(release.IsClosed());
  (void)user.conn->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::e2e
