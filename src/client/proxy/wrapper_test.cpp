#include "client/proxy/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/pipe.h"
#include "base/testutil/task_faults.h"
#include "base/timer.h"
#include "client/proxy/testutil.h"
#include "pkg/util/log/logtest.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::client::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testutil::Drain;

class WrapperTest : public ::testing::Test {
 protected:
  WrapperTest() { testutil::RegisterTestPlugins(); }
  // The wrapper's tasks use the fake clock until they end.
  ~WrapperTest() override {
    if (!w_) return;
    w_->Stop();
    EXPECT_TRUE(w_->Done().WaitFor(20s));
  }

  void Make(ProxyConfigurerPtr cfg, const std::string& user = "") {
    SessionOptions options{.clientCfg = testutil::CommonConfig(user),
                           .encryptionKey = "token",
                           .msgTransporter = transporter_,
                           .clock = &clock_};
    w_ = NewWrapper(base::Background(), cfg, options, [this](const event::Payload& p) {
      if (auto* s = dynamic_cast<const event::StartProxyPayload*>(&p)) {
        return transporter_->Send(s->NewProxyMsg);
      }
      auto& c = dynamic_cast<const event::CloseProxyPayload&>(p);
      return transporter_->Send(c.CloseProxyMsg);
    });
  }

  std::string NextSent() { return msg::Next(transporter_->sent).value_or("nothing"); }
  std::string Phase() { return w_->GetStatus().Phase; }

  // Moves the clock by one pass of the status loop (which has no other timers) and returns once
  // that pass is over.
  void Pass() {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(3s);
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }

  // Advances the clock a pass at a time until something is sent; returns it.
  std::string AdvanceUntilSent() {
    for (int i = 0; i < 50; ++i) {
      base::Timer wait = base::NewTimer(100ms);
      std::optional<std::string> got;
      if (base::Select(base::RecvCase(transporter_->sent, &got), base::RecvCase(wait.C())) == 0) {
        return got.value_or("closed");
      }
      clock_.Advance(3s);
    }
    return "nothing";
  }

  base::FakeClock clock_;
  std::shared_ptr<testutil::RecordingTransporter> transporter_ =
      std::make_shared<testutil::RecordingTransporter>();
  WrapperPtr w_;
};

TEST_F(WrapperTest, RegistersAtOnceAndAgainWhenTheServerNeverAnswers) {
  Make(testutil::Record("web", "tcp", 80), "u");
  EXPECT_EQ(Phase(), "new");
  w_->Start();
  EXPECT_EQ(NextSent(), "NewProxy u.web");
  EXPECT_EQ(Phase(), "wait start");
  for (int i = 0; i < 6; ++i) Pass();  // 18 s: not yet more than 20 s
  EXPECT_TRUE(Drain(transporter_->sent).empty());
  Pass();  // 21 s
  EXPECT_THAT(Drain(transporter_->sent), ElementsAre("NewProxy u.web"));
  auto* sent = msg::As<msg::NewProxy>(transporter_->messages().back().get());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->ProxyType, "tcp");
}

TEST_F(WrapperTest, RefusalIsRetriedAfterThirtySeconds) {
  Make(testutil::Record("web", "tcp", 80));
  w_->Start();
  EXPECT_EQ(NextSent(), "NewProxy web");
  EXPECT_EQ(w_->SetRunningStatus("", "port unavailable").Text(), "port unavailable");
  EXPECT_EQ(Phase(), "start error");
  EXPECT_EQ(w_->GetStatus().Err, "port unavailable");
  for (int i = 0; i < 10; ++i) Pass();  // 30 s: not more than 30 s
  EXPECT_TRUE(Drain(transporter_->sent).empty());
  Pass();
  EXPECT_THAT(Drain(transporter_->sent), ElementsAre("NewProxy web"));
  WorkingStatus st = w_->GetStatus();
  EXPECT_EQ(st.Phase, "wait start");
  EXPECT_EQ(st.Err, "port unavailable");  // kept until the proxy runs

  EXPECT_FALSE(w_->SetRunningStatus(":6000", ""));
  st = w_->GetStatus();
  EXPECT_EQ(st.Phase, "running");
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(st.RemoteAddr, ":6000");
  // A second, late answer changes nothing and says why.
  base::Error late = w_->SetRunningStatus(":7000", "");
  EXPECT_TRUE(base::Is(late, kErrStatusNotWaitStart));
  EXPECT_EQ(late.Text(), "status not wait start, ignore start message");
  EXPECT_EQ(w_->GetStatus().RemoteAddr, ":6000");
}

TEST_F(WrapperTest, ProxyThatCannotRunIsWithdrawn) {
  Make(testutil::Record("web", "tcp", 0, "ftp"));
  w_->Start();
  EXPECT_EQ(NextSent(), "NewProxy web");
  EXPECT_EQ(w_->SetRunningStatus("", "").Text(), "plugin [ftp] is not registered");
  EXPECT_THAT(Drain(transporter_->sent), ElementsAre("CloseProxy web"));
  WorkingStatus st = w_->GetStatus();
  EXPECT_EQ(st.Phase, "start error");
  EXPECT_EQ(st.Err, "plugin [ftp] is not registered");
}

TEST_F(WrapperTest, WorkConnectionsPassOnlyWhileRunning) {
  Make(testutil::Record("web", "tcp", 0, "test_recording"));
  w_->Start();
  EXPECT_EQ(NextSent(), "NewProxy web");
  auto [early, earlyPeer] = base::NewPipe();
  w_->InWorkConn(early, msg::StartWorkConn{});
  uint8_t b[1];
  EXPECT_TRUE(base::Is(earlyPeer->Read(b).err, base::kEOF));

  ASSERT_FALSE(w_->SetRunningStatus(":6000", ""));
  auto plugin = testutil::LastPlugin();
  auto [conn, peer] = base::NewPipe();
  w_->InWorkConn(conn, msg::StartWorkConn{});
  auto info = msg::Next(plugin->handled);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UnderlyingConn, conn);

  w_->Stop();
  EXPECT_THAT(Drain(transporter_->sent), ElementsAre("CloseProxy web"));
  EXPECT_EQ(Phase(), "closed");
  EXPECT_TRUE(plugin->closed);
  auto [late, latePeer] = base::NewPipe();
  w_->InWorkConn(late, msg::StartWorkConn{});
  EXPECT_TRUE(base::Is(latePeer->Read(b).err, base::kEOF));
  w_->Stop();  // once only: nothing more is sent
  EXPECT_TRUE(Drain(transporter_->sent).empty());
}

// A work connection that gets no task is closed alone and leaves nothing behind: the next one
// is served, and closing the work connections does not wait for the refused one.
TEST_F(WrapperTest, WorkConnectionWithoutATaskIsClosedAndTheNextServed) {
  Make(testutil::Record("web", "tcp", 0, "test_recording"));
  w_->Start();
  EXPECT_EQ(NextSent(), "NewProxy web");
  ASSERT_FALSE(w_->SetRunningStatus(":6000", ""));
  auto plugin = testutil::LastPlugin();

  auto [refused, refusedPeer] = base::NewPipe();
  base::testutil::FailTaskStarts(1);
  w_->InWorkConn(refused, msg::StartWorkConn{});
  base::testutil::FailTaskStarts(0);
  uint8_t b[1];
  EXPECT_TRUE(base::Is(refusedPeer->Read(b).err, base::kEOF));
  EXPECT_EQ(w_->ServingWorkConns(), 0u);

  auto [conn, peer] = base::NewPipe();
  w_->InWorkConn(conn, msg::StartWorkConn{});
  auto info = msg::Next(plugin->handled);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UnderlyingConn, conn);
  // The refused connection's share of the wait was given back: this returns.
  base::DoneSignal closed;
  base::Go([w = w_, closed] {
    w->CloseWorkConns();
    closed.Close();
  });
  EXPECT_TRUE(closed.WaitFor(20s)) << "closing waits for the refused connection";
}

TEST_F(WrapperTest, StatusShowsTheLastReloadError) {
  Make(testutil::Record("web", "tcp", 0, "test_reloadable"));
  w_->Start();
  EXPECT_EQ(NextSent(), "NewProxy web");
  ASSERT_FALSE(w_->SetRunningStatus(":6000", ""));
  auto plugin = std::dynamic_pointer_cast<testutil::ReloadablePlugin>(testutil::LastPlugin());
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(w_->GetStatus().Err, "");
  plugin->reloadErr = base::NewError("boom");
  EXPECT_EQ(w_->GetStatus().Err, "reload plugin test_reloadable: boom");
  EXPECT_EQ(w_->GetStatus().Err, "reload plugin test_reloadable: boom");  // not accumulated
  EXPECT_EQ(w_->RunningReloadablePlugin(), plugin);
}

// The local service goes down and comes back: the proxy is withdrawn and registered again, and
// keeps its one plugin instance throughout.
TEST_F(WrapperTest, HealthCheckWithdrawsAndRestoresWithOnePlugin) {
  util::log::logtest::CapturedDefaultLogger captured(base::Now());
  platform::tls::testpeer::ReservedPort reserved;  // the service's while it is down, too
  const int port = reserved.port();
  auto listen = base::ListenTCP(reserved.Addr());
  ASSERT_FALSE(listen.err);
  ProxyConfigurerPtr cfg = testutil::Record("web", "tcp", port, "test_recording");
  cfg->GetBaseConfig()->HealthCheck.Type = "tcp";
  Make(cfg);
  int created = testutil::RecordingPlugin::created();
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& line : captured.out().writes()) {
        if (line.find(text) != line.npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  w_->Start();
  ASSERT_TRUE(logged("health check success"));
  EXPECT_TRUE(Drain(transporter_->sent).empty());  // the first 500 ms have not passed
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));        // those 500 ms and the monitor's pause
  clock_.Advance(500ms);
  EXPECT_EQ(NextSent(), "NewProxy web");
  ASSERT_FALSE(w_->SetRunningStatus(":6000", ""));
  auto plugin = testutil::LastPlugin();
  EXPECT_EQ(testutil::RecordingPlugin::created(), created + 1);

  (void)listen.listener->Close();  // nothing to do if closing fails
  clock_.Advance(10s);             // the next check fails
  EXPECT_EQ(AdvanceUntilSent(), "CloseProxy web");
  EXPECT_EQ(Phase(), "check failed");
  EXPECT_TRUE(base::Is(w_->SetRunningStatus(":6000", ""), kErrStatusNotWaitStart));
  auto [conn, peer] = base::NewPipe();
  w_->InWorkConn(conn, msg::StartWorkConn{});
  uint8_t b[1];
  EXPECT_TRUE(base::Is(peer->Read(b).err, base::kEOF));

  listen = base::ListenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(listen.err);
  EXPECT_EQ(AdvanceUntilSent(), "NewProxy web");
  ASSERT_FALSE(w_->SetRunningStatus(":6000", ""));
  EXPECT_EQ(testutil::RecordingPlugin::created(), created + 1);
  EXPECT_EQ(testutil::LastPlugin(), plugin);
  EXPECT_FALSE(plugin->closed);
  EXPECT_EQ(w_->GetStatus().Phase, "running");
  // The monitor logs through the captured logger and its clock: it ends before they go.
  w_->Stop();
  EXPECT_TRUE(w_->Done().WaitFor(20s));
}

}  // namespace
}  // namespace qev::client::proxy
