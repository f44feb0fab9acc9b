// What the end of a control session or of the service closes: a work connection still waiting
// for its `StartWorkConn`, which has no time limit of its own, goes with the session that asked
// for it; the end of the caller's context stops the service as `GracefulClose` does, also while
// a new login is about to install its control.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/net.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Relay;
using namespace std::chrono_literals;

// The control stream from the relay; every later stream (a work connection) from a server that
// reads and never answers.
class SilentWorkConnector final : public client::Connector {
 public:
  SilentWorkConnector(client::ConnectorPtr inner, std::string silent_addr)
      : inner_(std::move(inner)), silent_addr_(std::move(silent_addr)) {}
  base::Error Open() override { return inner_->Open(); }
  base::Error Close() override { return inner_->Close(); }
  base::ConnResult Connect() override {
    if (!control_opened_.exchange(true)) return inner_->Connect();
    base::DialOptions dial;
    dial.timeout = 10s;
    return base::DialTCP(silent_addr_, dial);
  }

 private:
  const client::ConnectorPtr inner_;
  const std::string silent_addr_;
  std::atomic<bool> control_opened_{false};
};

TEST(Teardown, WorkConnWaitingForStartWorkConnClosesWithItsSession) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  std::atomic<int> arrived{0}, closed_by_client{0};
  platform::tls::testpeer::LoopbackServer silent([&](base::ConnPtr conn) {
    ++arrived;
    uint8_t buf[512];
    while (!conn->Read(buf).err) {
    }
    ++closed_by_client;
  });
  ClientSettings s;
  s.mux = false;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  const size_t tasks_before = base::LiveTaskCount();
  {
    Client client(ClientToml(relay.Port(), s), nullptr, [&](client::ServiceOptions& o) {
      o.ConnectorCreator = [&](const base::Context& ctx, client::ClientCommonConfigPtr cfg) {
        return std::make_shared<SilentWorkConnector>(client::NewConnector(ctx, std::move(cfg)),
                                                     silent.Addr());
      };
    });
    client.Start();
    ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
    base::ConnResult visitor = base::DialTCP(relay.PublicAddr("web"), {});
    ASSERT_FALSE(visitor.err) << visitor.err.Text();
    base::Time until = base::Now() + 30s;
    while (arrived == 0 && base::Now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(arrived, 1) << "the work connection never came";
    EXPECT_EQ(closed_by_client, 0);

    relay.DropSessions();
    until = base::Now() + 30s;
    while (closed_by_client == 0 && base::Now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(closed_by_client, 1) << "the work connection outlived its session";
    visitor.conn->Close();
  }
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks_before));
}

// Runs the service of `client` under a context of its own, which `cancel` ends.
struct RunUnderContext {
  explicit RunUnderContext(Client& client) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    task = base::Go([this, &client] {
      err = client.service().Run(ctx);
      returned.Close();
    });
  }
  ~RunUnderContext() {
    cancel();
    task.Join();
  }
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task task;
  base::Error err;
  base::DoneSignal returned;
};

TEST(Teardown, CallerContextEndStopsTheService) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  Client client(ClientToml(relay.Port(), s));
  RunUnderContext run(client);
  ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
  run.cancel();
  ASSERT_TRUE(run.returned.WaitFor(30s));
  EXPECT_FALSE(run.err) << run.err.Text();
  EXPECT_TRUE(client::ServiceTestHooks::Stopped(client.service()));
  EXPECT_TRUE(relay.WaitLiveSessions(0));
  EXPECT_EQ(relay.ReceivedOf<msg::Login>().size(), 1u) << "no login after the stop";
}

// The caller's context ends while a re-login sits between its LoginResp and its control: that
// control is closed, not installed, and registers nothing.
TEST(Teardown, CallerContextEndDuringALoginLeavesNoControl) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  const size_t tasks_before = base::LiveTaskCount();
  {
    Client client(ClientToml(relay.Port(), s));
    std::optional<RunUnderContext> run;
    int logins = 0;
    base::Task canceller;
    client::ServiceTestHooks::SetAfterLogin(client.service(), [&] {
      if (++logins != 2) return;
      canceller = base::Go([&] { run->cancel(); });
      base::Time until = base::Now() + 30s;
      while (!client::ServiceTestHooks::Stopped(client.service()) && base::Now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    });
    run.emplace(client);
    ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
    relay.DropSessions();
    ASSERT_TRUE(run->returned.WaitFor(30s));
    canceller.Join();
    EXPECT_TRUE(client::ServiceTestHooks::Stopped(client.service()));
  }
  EXPECT_EQ(relay.ReceivedOf<msg::Login>().size(), 2u);
  EXPECT_TRUE(relay.WaitLiveSessions(0));
  EXPECT_TRUE(relay.WaitControlClosed(2));
  for (const auto& r : relay.Received()) {
    EXPECT_FALSE(r.session == 2 && msg::As<msg::NewProxy>(r.message.get()))
        << "the second session registered a proxy";
  }
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks_before));
}

}  // namespace
}  // namespace qev::e2e
