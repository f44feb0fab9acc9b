#include "client/proxy/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "client/proxy/testutil.h"
#include "pkg/util/log/logtest.h"

namespace qev::client::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testutil::Drain;
using testutil::Record;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    testutil::RegisterTestPlugins();
    m_ = NewManager(base::Background(), SessionOptions{.clientCfg = testutil::CommonConfig("u"),
                                                       .encryptionKey = "token",
                                                       .msgTransporter = transporter_});
  }
  ~ManagerTest() override {
    m_->Close();
    m_->CloseWorkConns();
  }

  // What was sent, once `n` messages have come.
  std::vector<std::string> Sent(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto s = msg::Next(transporter_->sent);
      if (!s) break;
      out.push_back(*s);
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& line : captured_.out().writes()) {
      size_t at = line.find("] ", line.find("[manager"));
      out.push_back(line.substr(at == line.npos ? 0 : at + 2));
    }
    return out;
  }

  util::log::logtest::CapturedDefaultLogger captured_{base::Now()};
  std::shared_ptr<testutil::RecordingTransporter> transporter_ =
      std::make_shared<testutil::RecordingTransporter>();
  ManagerPtr m_;
};

TEST_F(ManagerTest, UpdateAllAddsKeepsReplacesAndRemoves) {
  auto a = Record("a", "tcp", 80);
  auto b = Record("b", "udp", 53);
  m_->UpdateAll({a, b});
  EXPECT_THAT(Sent(2), UnorderedElementsAre("NewProxy u.a", "NewProxy u.b"));
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("proxy added: [a b]")));

  // The same content in new records changes nothing and logs nothing.
  size_t lines = captured_.out().writes().size();
  m_->UpdateAll({a->Clone(), b->Clone()});
  EXPECT_TRUE(Drain(transporter_->sent).empty());
  EXPECT_EQ(captured_.out().writes().size(), lines);

  // One nested field differs: that proxy is withdrawn and registered anew.
  auto changed = b->Clone();
  changed->GetBaseConfig()->HealthCheck.HTTPHeaders = {{"X-Probe", "2"}};
  m_->UpdateAll({a, changed});
  EXPECT_THAT(Sent(2), ElementsAre("CloseProxy u.b", "NewProxy u.b"));
  EXPECT_EQ(m_->GetProxyStatus("b")->Cfg, changed);

  m_->UpdateAll({});
  EXPECT_THAT(Sent(2), UnorderedElementsAre("CloseProxy u.a", "CloseProxy u.b"));
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("proxy removed: [a b]")));
  EXPECT_TRUE(m_->GetAllProxyStatus().empty());
}

TEST_F(ManagerTest, LaterRecordOfOneNameWinsAndStays) {
  auto first = Record("a", "tcp", 80);
  auto second = Record("a", "tcp", 81);
  m_->UpdateAll({first, second});
  EXPECT_THAT(Sent(1), ElementsAre("NewProxy u.a"));
  EXPECT_EQ(m_->GetProxyStatus("a")->Cfg, second);
  m_->UpdateAll({first, second});
  EXPECT_TRUE(Drain(transporter_->sent).empty());
}

TEST_F(ManagerTest, AnswersAndWorkConnectionsFindTheirProxy) {
  m_->UpdateAll({Record("web", "tcp", 0, "test_recording")});
  EXPECT_THAT(Sent(1), ElementsAre("NewProxy u.web"));
  EXPECT_EQ(m_->StartProxy("ghost", "", "").Text(), "proxy [ghost] not found");
  EXPECT_FALSE(m_->StartProxy("web", ":6000", ""));
  EXPECT_EQ(m_->GetProxyStatus("web")->Phase, "running");

  auto [lost, lostPeer] = base::NewPipe();
  m_->HandleWorkConn("ghost", lost, msg::StartWorkConn{});
  uint8_t b[1];
  EXPECT_TRUE(base::Is(lostPeer->Read(b).err, base::kEOF));

  auto [conn, peer] = base::NewPipe();
  m_->HandleWorkConn("web", conn, msg::StartWorkConn{});
  auto info = msg::Next(testutil::LastPlugin()->handled);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UnderlyingConn, conn);
}

TEST_F(ManagerTest, WorkConnCallbackReachesLaterWrappers) {
  auto early = Record("early", "tcp", 0, "test_recording");
  m_->UpdateAll({early});
  std::atomic<int> offered{0};
  m_->SetInWorkConnCallback([&](const config::v1::ProxyBaseConfig& cfg, const base::ConnPtr& c,
                                const msg::StartWorkConn&) {
    offered++;
    (void)c->Close();  // nothing to do if closing fails
    return false;
  });
  m_->UpdateAll({early, Record("late", "tcp", 0, "test_recording")});
  Sent(2);
  ASSERT_FALSE(m_->StartProxy("late", "", ""));
  auto [conn, peer] = base::NewPipe();
  m_->HandleWorkConn("late", conn, msg::StartWorkConn{});
  uint8_t b[1];
  EXPECT_TRUE(base::Is(peer->Read(b).err, base::kEOF));  // taken and closed by the callback
  EXPECT_EQ(offered, 1);
}

TEST_F(ManagerTest, EventsOfUnknownKindAreRefused) {
  struct Other : event::Payload {};
  EXPECT_EQ(m_->HandleEvent(Other{}).Text(), "error payload type");
}

TEST_F(ManagerTest, PluginReloadSkipsProxiesThatLeftRunning) {
  m_->UpdateAll({Record("a", "tcp", 0, "test_reloadable")});
  Sent(1);
  ASSERT_FALSE(m_->StartProxy("a", "", ""));
  auto pa = std::dynamic_pointer_cast<testutil::ReloadablePlugin>(testutil::LastPlugin());
  m_->UpdateAll(
      {Record("a", "tcp", 0, "test_reloadable"), Record("b", "tcp", 0, "test_reloadable")});
  Sent(1);  // "b" is new; "a" is kept
  ASSERT_FALSE(m_->StartProxy("b", "", ""));
  auto pb = std::dynamic_pointer_cast<testutil::ReloadablePlugin>(testutil::LastPlugin());
  ASSERT_NE(pa, pb);
  pb->reloadErr = base::NewError("bad certificate");

  std::function<void()> reload = m_->PreparePluginReload();
  reload();
  EXPECT_EQ(pa->reloads, 1);
  EXPECT_EQ(pb->reloads, 1);
  EXPECT_THAT(Lines(),
              ::testing::Contains(HasSubstr("[b] reload plugin test_reloadable: bad certificate")));

  reload = m_->PreparePluginReload();
  m_->UpdateAll({Record("b", "tcp", 0, "test_reloadable")});  // "a" stops meanwhile
  reload();
  EXPECT_EQ(pa->reloads, 1);
  EXPECT_EQ(pb->reloads, 2);
}

TEST_F(ManagerTest, CloseStopsEverythingAndLeavesNoStatus) {
  m_->UpdateAll({Record("a", "tcp", 80), Record("b", "tcp", 81)});
  Sent(2);
  m_->Close();
  EXPECT_THAT(Sent(2), UnorderedElementsAre("CloseProxy u.a", "CloseProxy u.b"));
  EXPECT_TRUE(m_->GetAllProxyStatus().empty());
  EXPECT_FALSE(m_->GetProxyStatus("a").has_value());
  m_->UpdateAll({Record("a", "tcp", 80)});  // no closed state: the table fills again
  EXPECT_THAT(Sent(1), ElementsAre("NewProxy u.a"));
}

// Work connections end with the session, not with a withdrawn proxy: a changed record and Close
// leave the open connections running (the session's drain), and CloseWorkConns closes every
// one, a stuck copy's included, and returns only once their tasks have ended.
TEST_F(ManagerTest, CloseWorkConnsEndsEveryWorkConnectionAndWaitsForItsTask) {
  testutil::EchoService echo;
  // Connections to it are made by the kernel and never read: a copy into it never ends.
  base::ListenerPtr silent = base::ListenTCP("127.0.0.1:0").listener;
  std::atomic<bool> slowEnded{false};
  m_->SetInWorkConnCallback([&](const config::v1::ProxyBaseConfig& cfg, const base::ConnPtr& c,
                                const msg::StartWorkConn&) {
    if (cfg.Name != "slow") return true;
    uint8_t b[1];
    // the test checks what follows
    (void)c->Read(b);  // until Close closes the connection
    // Still busy after its connection closed: Close waits for the task, not the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slowEnded = true;
    return false;
  });
  auto echoed = Record("echoed", "tcp", echo.port());
  auto stuck = Record("stuck", "tcp", silent->Addr().Endpoint()->port);
  auto slow = Record("slow", "tcp", 1);
  m_->UpdateAll({echoed, stuck, slow});
  Sent(3);
  for (const char* name : {"echoed", "stuck", "slow"}) ASSERT_FALSE(m_->StartProxy(name, "", ""));
  std::map<std::string, base::ConnPtr> peers;
  for (const char* name : {"echoed", "stuck", "slow"}) {
    auto [conn, peer] = base::NewPipe();
    m_->HandleWorkConn(name, conn, msg::StartWorkConn{});
    peers[name] = peer;
  }
  auto echoThrough = [&](const base::ConnPtr& peer) {
    uint8_t b[1] = {'x'};
    // fails only when closed or without deadlines
    (void)peer->SetDeadline(base::Now() + base::testutil::kWatchdog);
    if (peer->Write(b).err) return false;
    b[0] = 0;
    return !peer->Read(b).err && b[0] == 'x';
  };
  ASSERT_TRUE(echoThrough(peers["echoed"]));

  auto changed = echoed->Clone();
  changed->GetBaseConfig()->HealthCheck.HTTPHeaders = {{"X-Probe", "2"}};
  m_->UpdateAll({changed, stuck, slow});
  EXPECT_THAT(Sent(2), ElementsAre("CloseProxy u.echoed", "NewProxy u.echoed"));
  EXPECT_TRUE(echoThrough(peers["echoed"])) << "a withdrawn proxy's connection goes on";

  m_->Close();
  EXPECT_TRUE(echoThrough(peers["echoed"])) << "a closed manager's connection drains";

  base::DoneSignal closed;
  base::Task closer = base::Go([&] {
    m_->CloseWorkConns();
    closed.Close();
  });
  ASSERT_TRUE(closed.WaitFor(base::testutil::kWatchdog))
      << "CloseWorkConns hangs on a work connection";
  closer.Join();
  EXPECT_TRUE(slowEnded) << "CloseWorkConns returned before a work-connection task ended";
  for (const auto& [name, peer] : peers) {
    uint8_t b[1];
    // fails only when closed or without deadlines
    (void)peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
    EXPECT_TRUE(base::Is(peer->Read(b).err, base::kEOF)) << name;
  }
  (void)silent->Close();  // nothing to do if closing fails
}

// A removed or closed proxy leaves nothing running on the session's clock: its status loop and
// its health monitor have ended when UpdateAll and Close return.
TEST(ManagerClock, StoppedWrappersLeaveNoTimerArmed) {
  testutil::EchoService local;  // what the health check reaches
  base::FakeClock clock;
  auto transporter = std::make_shared<testutil::RecordingTransporter>();
  ManagerPtr m =
      NewManager(base::Background(), SessionOptions{.clientCfg = testutil::CommonConfig(),
                                                    .encryptionKey = "token",
                                                    .msgTransporter = transporter,
                                                    .clock = &clock});
  auto checked = Record("a", "tcp", local.port());
  checked->GetBaseConfig()->HealthCheck.Type = "tcp";
  m->UpdateAll({checked, Record("b", "tcp", 81)});
  ASSERT_TRUE(clock.BlockUntilWaiters(3));  // the two status loops and the monitor's pause
  m->UpdateAll({Record("b", "tcp", 81)});
  EXPECT_EQ(clock.PendingTimers(), 1u) << "only the status loop of b";
  m->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace qev::client::proxy
