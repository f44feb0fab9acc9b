// The life of a tunnel client against the relay test peer: the login retry schedules on the fake
// clock, logging in again after a lost session, a relay killed and started again, the closing
// paths (before `Run`, during it, during a login, by the end of the caller's context) and the
// race of a login with the stop.
#include <gtest/gtest.h>

#include <mutex>

#include "base/mutex.h"
#include "base/random.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Faults;
using tools::relay::Relay;
using namespace std::chrono_literals;

// The fake times at which the service started a login attempt.
class Attempts {
 public:
  explicit Attempts(base::FakeClock& clock) : clock_(clock) {}
  std::function<void(client::ServiceOptions&)> Hook() {
    return [this](client::ServiceOptions& o) {
      o.ConnectorCreator = [this](const base::Context& ctx, client::ClientCommonConfigPtr cfg) {
        {
          base::MutexLock lock(mu_);
          times_.push_back(clock_.Now());
        }
        return client::NewConnector(ctx, std::move(cfg));
      };
    };
  }
  size_t Count() const {
    base::MutexLock lock(mu_);
    return times_.size();
  }
  // The waits between attempts, from attempt `from` on.
  std::vector<base::Duration> Gaps(size_t from = 0) const {
    base::MutexLock lock(mu_);
    std::vector<base::Duration> gaps;
    for (size_t i = from + 1; i < times_.size(); ++i) gaps.push_back(times_[i] - times_[i - 1]);
    return gaps;
  }

 private:
  base::FakeClock& clock_;
  mutable base::Mutex mu_;
  std::vector<base::Time> times_ GUARDED_BY(mu_);
};

// Jitter is a random share of each wait; with this source it is nothing.
base::ScopedRandomSource NoJitter() {
  return base::ScopedRandomSource([] { return base::Uint64ForFloat64(0); });
}

std::vector<base::Duration> Seconds(std::initializer_list<double> list) {
  std::vector<base::Duration> out;
  for (double s : list) {
    out.push_back(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s)));
  }
  return out;
}

TEST(Lifecycle, FirstLoginRetriesAfter2_4_8ThenEvery10Seconds) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  auto jitter = NoJitter();
  base::FakeClock clock;
  Attempts attempts(clock);
  ClientSettings s;
  platform::tls::testpeer::ReservedPort nobody;  // bound, never listening
  Client client(ClientToml(nobody.port(), s), &clock, attempts.Hook());
  client.Start();
  ASSERT_TRUE(StepUntil(
      clock, [&] { return attempts.Count() >= 6; }, 100ms, 60s));
  EXPECT_EQ(attempts.Gaps(), Seconds({2, 4, 8, 10, 10}));
  EXPECT_GE(CountLog(log.out(), "connect to server error: "), 5u);
}

// A relay that goes away mid-session: the client tries again at once, then after 2, 4, 8, 16
// and 20 seconds; once the relay is back it logs in with the run id it had, and after Close
// nothing of it is left running.
TEST(Lifecycle, RelayKilledAndRestarted) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  auto jitter = NoJitter();
  base::FakeClock clock;
  Attempts attempts(clock);
  ClientSettings s;
  // The relay's port stays its own while it is stopped.
  platform::tls::testpeer::ReservedPort reserved;
  tools::relay::Options o = RelayOptionsFor(s);
  o.addr = reserved.Addr();
  Relay relay(o);
  ASSERT_FALSE(relay.Start());
  ASSERT_TRUE(base::WaitLiveTaskCount(base::LiveTaskCount()));
  const size_t tasks_before = base::LiveTaskCount();
  const size_t fds_before = OpenDescriptors();
  {
    Client client(ClientToml(relay.Port(), s), &clock, attempts.Hook());
    client.Start();
    ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
    const std::string run_id = relay.Controls().at(0).run_id;

    relay.Stop();
    // The first new login comes at once, without the clock: wait for it before stepping, so
    // that no step falls before the client has seen its session end.
    ASSERT_TRUE(WaitUntil([&] { return attempts.Count() >= 2; }, "the first new login"));
    ASSERT_TRUE(StepUntil(
        clock, [&] { return attempts.Count() >= 7; }, 100ms, 120s));
    EXPECT_EQ(attempts.Gaps(), Seconds({0, 2, 4, 8, 16, 20}));

    ASSERT_FALSE(relay.Start());
    ASSERT_TRUE(StepUntil(
        clock, [&] { return relay.ReceivedOf<msg::Login>().size() >= 2; }, 100ms, 60s));
    EXPECT_EQ(relay.ReceivedOf<msg::Login>().at(1).RunID, run_id);
    ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success", 2));
    EXPECT_EQ(EchoThrough(relay.PublicAddr("web"), "again"), "again");
    // Lines after the login carry the run id.
    EXPECT_GE(CountLog(log.out(), "[" + run_id + "] [web] start proxy success"), 2u);
  }
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks_before));
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= fds_before; }, "descriptors to close"));
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

// Sessions that end right after their login: the first new login comes at once, then quick
// retries 200 ms apart (three per one-minute window, the first window allowing two), between
// them the doubling wait.
TEST(Lifecycle, LostSessionsRetryQuicklyThenBackOff) {
  auto jitter = NoJitter();
  base::FakeClock clock;
  Attempts attempts(clock);
  ClientSettings s;
  s.proxy = false;  // no status loop: the only timer is the wait before the next login
  Faults drop;
  drop.drop_after_login = true;
  Tunnel t(s, {.clock = &clock, .adjust = attempts.Hook(), .faults = drop});
  ASSERT_TRUE(t.Start());
  const Relay& relay = t.relay();
  ASSERT_TRUE(StepUntil(
      clock, [&] { return attempts.Count() >= 10; }, 100ms, 60s));
  EXPECT_EQ(attempts.Gaps(), Seconds({0, 0.2, 0.2, 0.4, 0.2, 0.2, 0.2, 0.4, 0.8}));
  // Every new login names the run id of the one before.
  std::vector<msg::Login> logins = relay.ReceivedOf<msg::Login>();
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(logins[1].RunID, relay.Controls().at(0).run_id);
}

TEST(Lifecycle, GracefulCloseBeforeRunDialsNothing) {
  Tunnel t;
  ASSERT_TRUE(t.Prepare());
  Client& client = t.client();
  client.service().GracefulClose(500ms);
  client.service().GracefulClose(0ms);  // only stores its duration
  client.Start();
  EXPECT_EQ(client.Wait().Text(), "context canceled");
  EXPECT_EQ(t.relay().GetCounters().transport_conns, 0);
  EXPECT_EQ(CountLog(t.log(), "try to connect to server..."), 0u);
}

TEST(Lifecycle, GracefulCloseWithdrawsProxiesAndEndsTheSession) {
  Tunnel t;
  ASSERT_TRUE(t.StartUntil());
  Client& client = t.client();
  const Relay& relay = t.relay();
  // The drain gives the withdrawal time to leave before the session closes.
  client.service().GracefulClose(500ms);
  EXPECT_FALSE(client.Wait());
  ASSERT_TRUE(relay.WaitReceived("CloseProxy", 1));
  EXPECT_EQ(relay.ReceivedOf<msg::CloseProxy>().at(0).ProxyName, "web");
  EXPECT_TRUE(relay.WaitLiveSessions(0));
  EXPECT_EQ(relay.ReceivedOf<msg::Login>().size(), 1u) << "no login after the close";
}

// When `Run` returns, every task of the control is gone with it: nothing that would outlive the
// service still holds the control, its multiplexer session or its connections (with and without
// the multiplexer, with TLS), also after a work connection went through.
TEST(Lifecycle, RunReturnsAfterTheControlAndItsTasksHaveEnded) {
  const auto& pki = platform::tls::testpeer::TestPKI();
  ClientSettings tls;
  tls.tls = true;
  tls.ca_file = pki.ca_file;
  tls.server_name = "relay.test";
  ClientSettings own, own_tls = tls;
  own.mux = false;
  own_tls.mux = false;
  for (const ClientSettings& s : {ClientSettings{}, own, tls, own_tls}) {
    SCOPED_TRACE(base::Sprintf("mux %t, tls %t", s.mux, s.tls));
    Tunnel t(s);
    ASSERT_TRUE(t.StartUntil());
    EXPECT_EQ(EchoThrough(t.relay().PublicAddr("web"), "through"), "through");
    std::weak_ptr<client::Control> control =
        client::ServiceTestHooks::CurrentControl(t.client().service());
    ASSERT_FALSE(control.expired());
    t.client().service().GracefulClose(std::chrono::milliseconds(0));
    EXPECT_FALSE(t.client().Wait());
    EXPECT_TRUE(control.expired());
  }
}

// Closing while a login waits for its answer ends the attempt at once: its stream is closed,
// not left to the 10-second read limit.
TEST(Lifecycle, GracefulCloseAbortsALoginInFlight) {
  Faults silent;
  silent.login_silent = true;
  Tunnel t({}, {.faults = silent});
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.relay().WaitReceived("Login", 1));
  t.client().service().Close();
  EXPECT_FALSE(t.client().Wait());
  EXPECT_TRUE(t.relay().WaitControlClosed(1));
  ASSERT_TRUE(WaitLog(t.log(), "connect to server error: "));
  EXPECT_EQ(CountLog(t.log(), "timeout"), 0u);
  EXPECT_EQ(CountLog(t.log(), "deadline"), 0u);
}

// How the service is told to stop.
enum class StopBy { kGracefulClose, kCallerContext };

class LoginDuringStop : public testing::TestWithParam<StopBy> {};

// A new login that completes while the service stops must not install its control: it closes
// it, registers nothing and leaves no session behind.
TEST_P(LoginDuringStop, ClosesItsControl) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  const size_t tasks_before = base::LiveTaskCount();
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Client client(ClientToml(relay.Port(), s));
    int logins = 0;
    base::Task stopper;
    client::ServiceTestHooks::SetAfterLogin(client.service(), [&, &cancel = cancel] {
      if (++logins != 2) return;
      // The stop runs to its end while this login is between its LoginResp and its control.
      stopper = base::Go([&] {
        if (GetParam() == StopBy::kGracefulClose) {
          client.service().GracefulClose(0ms);
        } else {
          cancel();
        }
      });
      EXPECT_TRUE(WaitUntil([&] { return client::ServiceTestHooks::Stopped(client.service()); },
                            "the stop"));
    });
    client.Start(ctx);
    ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
    relay.DropSessions();
    EXPECT_FALSE(client.Wait());
    stopper.Join();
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

INSTANTIATE_TEST_SUITE_P(All, LoginDuringStop,
                         testing::Values(StopBy::kGracefulClose, StopBy::kCallerContext),
                         [](const auto& info) {
                           return info.param == StopBy::kGracefulClose ? "GracefulClose"
                                                                       : "CallerContext";
                         });

// The end of the caller's context stops a logged-in service as GracefulClose does.
TEST(Lifecycle, CallerContextEndStopsTheService) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Tunnel t({}, {.ctx = ctx});
  ASSERT_TRUE(t.StartUntil());
  cancel();
  EXPECT_FALSE(t.client().Wait());
  EXPECT_TRUE(client::ServiceTestHooks::Stopped(t.client().service()));
  EXPECT_TRUE(t.relay().WaitLiveSessions(0));
  EXPECT_EQ(t.relay().ReceivedOf<msg::Login>().size(), 1u) << "no login after the stop";
}

}  // namespace
}  // namespace qev::e2e
