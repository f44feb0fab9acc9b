// The xtcp visitor's schedule on the fake clock: how user connections wait for a tunnel, the
// 10-second spacing of hole-punching attempts, the keep-open checks and their limiter, the
// fallback, and what Close ends. The punching itself is replaced; tunnels are scripted.
#include "client/visitor/xtcp.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include "base/pipe.h"
#include "base/testutil/watchdog.h"
#include "client/visitor/testutil.h"
#include "pkg/util/log/logtest.h"

namespace qev::client::visitor {
namespace {

using namespace std::chrono_literals;
using testutil::FakeHelper;

// The steps in which the tests move the fake clock; a task may see a tick up to a step late.
constexpr base::Duration kStep = 5s;

// A tunnel that is built only when the test says so; records when streams were asked for.
class ScriptedSession final : public TunnelSession {
 public:
  explicit ScriptedSession(base::Clock* clock) : clock_(clock) {}
  void Close() override { built = false; }
  base::Error Init(base::UDPConnPtr, const base::UDPAddr&) override { return {}; }
  base::ConnResult OpenConn(const base::Context&) override {
    base::MutexLock lock(mu_);
    opens.push_back(clock_->Now());
    if (!built) {
      // A tunnel that an attempt builds just as this look finds none.
      if (buildWhileLookingFinds) built = true;
      return {nullptr, errNoTunnelSession};
    }
    auto [mine, theirs] = base::NewPipe();
    peers.push_back(theirs);
    return {mine, {}};
  }
  std::vector<base::Time> Opens() {
    base::MutexLock lock(mu_);
    return opens;
  }
  std::atomic<bool> built{false};
  bool buildWhileLookingFinds = false;

 private:
  base::Clock* clock_;
  base::Mutex mu_;
  std::vector<base::Time> opens GUARDED_BY(mu_);
  std::vector<base::ConnPtr> peers GUARDED_BY(mu_);
};

class XTCPVisitorTest : public testing::Test {
 protected:
  XTCPVisitorTest() {
    auto xl = util::xlog::New();
    ctx_ = util::xlog::NewContext(base::Background(), xl);
    (void)common_->Complete();  // never fails
  }
  ~XTCPVisitorTest() override {
    if (visitor_) {
      visitor_->Close();
      visitor_->Wait();
    }
    visitor_.reset();
    EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore_)) << "a task outlives the test";
  }

  std::shared_ptr<config::v1::XTCPVisitorConfig> Record() {
    auto cfg = std::dynamic_pointer_cast<config::v1::XTCPVisitorConfig>(
        testutil::Record("p2p", "xtcp", -1));
    return cfg;
  }
  void Start(std::shared_ptr<config::v1::XTCPVisitorConfig> cfg) {
    auto base = std::make_shared<BaseVisitor>(ctx_, common_, helper_);
    visitor_ = std::make_shared<XTCPVisitor>(base, cfg, common_, &clock_);
    visitor_->setSessionForTest(session_);
    visitor_->setMakeNatHoleForTest([this] {
      base::MutexLock lock(mu_);
      attempts_.push_back(clock_.Now());
      if (buildOnAttempt_) session_->built = true;
    });
    ASSERT_FALSE(visitor_->Run());
  }
  std::vector<base::Time> Attempts() {
    base::MutexLock lock(mu_);
    return attempts_;
  }
  // Moves the fake clock in `step`s until `until` of fake time has passed or `done` holds.
  void Drive(base::Duration until, base::Duration step, const std::function<bool()>& done = {}) {
    const base::Time end = clock_.Now() + until;
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] {
          if ((done && done()) || clock_.Now() >= end) return true;
          if (clock_.PendingTimers() > 0) clock_.Advance(step);
          return false;
        },
        "the fake-clock schedule"));
  }
  // A user connection handed in as if it had connected locally; the user's end.
  base::ConnPtr User() {
    auto [mine, theirs] = base::NewPipe();
    EXPECT_FALSE(visitor_->AcceptConn(mine));
    return theirs;
  }

  const size_t tasksBefore_ = base::LiveTaskCount();
  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  base::FakeClock clock_;
  base::Context ctx_;
  std::shared_ptr<config::v1::ClientCommonConfig> common_ =
      std::make_shared<config::v1::ClientCommonConfig>();
  std::shared_ptr<FakeHelper> helper_ = std::make_shared<FakeHelper>();
  std::shared_ptr<ScriptedSession> session_ = std::make_shared<ScriptedSession>(&clock_);
  std::shared_ptr<XTCPVisitor> visitor_;
  base::Mutex mu_;
  std::vector<base::Time> attempts_ GUARDED_BY(mu_);
  bool buildOnAttempt_ GUARDED_BY(mu_) = false;
};

TEST_F(XTCPVisitorTest, WaitingUsersTimeOutAndAttemptsStayTenSecondsApart) {
  Start(Record());
  std::vector<base::ConnPtr> users;
  for (int i = 0; i < 3; ++i) users.push_back(User());
  ASSERT_TRUE(testutil::WaitLog(log_.out(), "get a new xtcp user connection", 3));
  Drive(60s, 500ms, [&] {
    return testutil::CountLog(log_.out(), "open tunnel error: open tunnel timeout") == 3;
  });
  EXPECT_EQ(testutil::CountLog(log_.out(), "open tunnel error: open tunnel timeout"), 3u);
  // Polls that find no tunnel log no warning.
  EXPECT_EQ(testutil::CountLog(log_.out(), "get tunnel connection error"), 0u);
  std::vector<base::Time> attempts = Attempts();
  ASSERT_GE(attempts.size(), 2u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], kTunnelStartSpacing);
  }
  uint8_t b;
  for (auto& u : users) EXPECT_TRUE(base::Is(u->Read({&b, 1}).err, base::kEOF));
}

TEST_F(XTCPVisitorTest, AUserGetsTheTunnelOnceItIsBuilt) {
  {
    base::MutexLock lock(mu_);
    buildOnAttempt_ = true;
  }
  Start(Record());
  base::ConnPtr user = User();
  // Until the user is joined, or the tunnel was asked for and looked for twice: a second look
  // may come before the attempt has begun, so that alone ends nothing.
  Drive(20s, 500ms, [&] {
    return testutil::CountLog(log_.out(), "join connections") > 0 ||
           (!Attempts().empty() && session_->Opens().size() >= 2);
  });
  EXPECT_EQ(Attempts().size(), 1u);
  EXPECT_TRUE(session_->built);
}

// A look that finds no tunnel closes nothing: a tunnel built meanwhile serves the next look.
TEST_F(XTCPVisitorTest, ATunnelBuiltWhileALookFindsNoneIsKept) {
  session_->buildWhileLookingFinds = true;
  Start(Record());
  base::ConnPtr user = User();
  Drive(20s, 500ms, [&] { return session_->Opens().size() >= 2; });
  ASSERT_GE(session_->Opens().size(), 2u);
  EXPECT_TRUE(session_->built) << "the look closed the tunnel built meanwhile";
}

TEST_F(XTCPVisitorTest, FallbackGetsTheUserAfterItsTimeout) {
  auto cfg = Record();
  cfg->FallbackTo = "relayed";
  Start(cfg);
  base::ConnPtr user = User();
  Drive(5s, 100ms, [&] {
    return testutil::CountLog(log_.out(), "transfer connection to visitor relayed error") > 0;
  });
  EXPECT_EQ(testutil::CountLog(log_.out(), "try to transfer connection to visitor: relayed"), 1u);
  EXPECT_EQ(testutil::CountLog(log_.out(), "visitor [relayed] not found"), 1u);
  uint8_t b;
  EXPECT_TRUE(base::Is(user->Read({&b, 1}).err, base::kEOF));
}

TEST_F(XTCPVisitorTest, CloseEndsEveryWait) {
  Start(Record());
  base::ConnPtr user = User();
  ASSERT_TRUE(testutil::WaitLog(log_.out(), "get a new xtcp user connection"));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  visitor_->Close();
  visitor_->Wait();
  ASSERT_TRUE(testutil::WaitLog(log_.out(), "open tunnel error: context canceled"));
  uint8_t b;
  EXPECT_TRUE(base::Is(user->Read({&b, 1}).err, base::kEOF));
}

// A user already joined to a tunnel stream is closed by Close, and Wait waits for its task.
TEST_F(XTCPVisitorTest, CloseEndsAJoinedUser) {
  session_->built = true;
  Start(Record());
  base::ConnPtr user = User();
  Drive(20s, 500ms, [&] { return !session_->Opens().empty(); });
  ASSERT_EQ(session_->Opens().size(), 1u);
  std::weak_ptr<XTCPVisitor> weak = visitor_;
  visitor_->Close();
  visitor_->Wait();
  visitor_.reset();
  EXPECT_TRUE(weak.expired()) << "a task still holds the visitor after Wait";
  EXPECT_EQ(testutil::CountLog(log_.out(), "join connections closed"), 1u);
  uint8_t b;
  (void)user->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  EXPECT_TRUE(base::Is(user->Read({&b, 1}).err, base::kEOF));
}

// Failed checks take tokens: after the first 8, they come no faster than one per 450 s.
TEST_F(XTCPVisitorTest, KeepOpenChecksAreLimitedAfterTheBurst) {
  auto cfg = Record();
  cfg->KeepTunnelOpen = true;
  cfg->MaxRetriesAnHour = 8;
  cfg->MinRetryInterval = 90;
  const base::Time start = clock_.Now();
  Start(cfg);
  Drive(3h, kStep);
  std::vector<base::Time> checks = session_->Opens();
  size_t firstHour = 0, thirdHour = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    // The i-th check answers the ticker's (i+1)-th tick or a later one. Bounding it from the
    // start, not from the check before, holds however late a loaded machine lets a check run.
    EXPECT_GE(checks[i] - start, (i + 1) * 90s) << "check " << i;
    base::Duration at = checks[i] - start;
    firstHour += at < 1h;
    thirdHour += at >= 2h;
  }
  EXPECT_GE(firstHour, 8u);
  EXPECT_LE(thirdHour, 9u);
  // The tunnel was asked for at start, before any check.
  ASSERT_FALSE(Attempts().empty());
  EXPECT_LT(Attempts().front(), checks.front());
}

TEST_F(XTCPVisitorTest, NegativeRetryIntervalChecksAtTheDefaultPeriod) {
  auto cfg = Record();
  cfg->KeepTunnelOpen = true;
  cfg->MinRetryInterval = -5;
  cfg->MaxRetriesAnHour = -1;  // a limiter that never waits
  const base::Time start = clock_.Now();
  Start(cfg);
  Drive(10min, kStep);
  std::vector<base::Time> checks = session_->Opens();
  // Ticks at 90, 180, ... 540 s: six checks, none ahead of its tick (a late one stays late).
  EXPECT_GE(checks.size(), 5u);
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_GE(checks[i] - start, (i + 1) * 90s) << "check " << i;
  }
  EXPECT_EQ(testutil::CountLog(log_.out(), "minRetryInterval -5 is not positive"), 1u);
}

}  // namespace
}  // namespace qev::client::visitor
