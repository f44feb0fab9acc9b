#include "pkg/util/wait/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/random.h"
#include "base/select.h"
#include "base/timer.h"

namespace qev::util::wait {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using ::testing::ElementsAreArray;

// Every random draw yields r.
class FixedRandom {
 public:
  explicit FixedRandom(double r) : source_([r] { return base::Uint64ForFloat64(r); }) {}

 private:
  base::ScopedRandomSource source_;
};

const FastBackoffOptions kLogin = {.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 10s};
const FastBackoffOptions kRelogin = {.Duration = 1s,
                                     .Factor = 2,
                                     .Jitter = 0.1,
                                     .MaxDuration = 20s,
                                     .FastRetryCount = 3,
                                     .FastRetryDelay = 200ms,
                                     .FastRetryJitter = 0.5,
                                     .FastRetryWindow = 60s};
FastBackoffOptions Heartbeat(Duration interval) {
  return {.Duration = interval,
          .Factor = 2,
          .Jitter = 0.1,
          .MaxDuration = interval,
          .InitDurationIfFail = 1s};
}

// Feeds `calls` of Backoff(previous result, failed) and returns the results.
std::vector<Duration> Feed(BackoffManager& m, Duration& previous, std::vector<bool> failed) {
  std::vector<Duration> out;
  for (bool f : failed) {
    previous = m.Backoff(previous, f);
    out.push_back(previous);
  }
  return out;
}

TEST(FastBackoff, QuickRetriesInWindows) {
  FixedRandom zero(0);
  base::FakeClock clock;
  auto m = NewFastBackoffManager(kRelogin, &clock);
  Duration prev = m->Backoff(123s, true);
  EXPECT_EQ(prev, 1s);
  const Duration inside[] = {200ms, 200ms,  400ms,  200ms,  200ms,   200ms, 400ms,
                             800ms, 1600ms, 3200ms, 6400ms, 12800ms, 20s,   20s};
  EXPECT_THAT(Feed(*m, prev, std::vector<bool>(std::size(inside), true)), ElementsAreArray(inside));
  clock.Advance(61s);  // past the window opened by the third failure
  EXPECT_THAT(Feed(*m, prev, {true, true}), ElementsAreArray({Duration(20s), Duration(200ms)}));
}

TEST(FastBackoff, SuccessKeepsTheQuickRetryCount) {
  FixedRandom zero(0);
  base::FakeClock clock;
  auto m = NewFastBackoffManager(kRelogin, &clock);
  Duration prev = m->Backoff(0s, false);
  // Two quick retries use the count up; the success in between resets only the failures in a
  // row, so the next failure opens a window with a normal wait (1 s doubled, not 200 ms).
  EXPECT_THAT(Feed(*m, prev, {true, true, false, true, true}),
              ElementsAreArray(
                  {Duration(200ms), Duration(200ms), Duration(1s), Duration(2s), Duration(200ms)}));
}

TEST(FastBackoff, FirstFailureBase) {
  FixedRandom zero(0);
  base::FakeClock clock;
  auto hb = NewFastBackoffManager(Heartbeat(30s), &clock);
  Duration prev = hb->Backoff(0s, false);
  EXPECT_EQ(prev, 30s);
  EXPECT_THAT(Feed(*hb, prev, {true, true, true, true, true, false, true}),
              ElementsAreArray({Duration(2s), Duration(4s), Duration(8s), Duration(16s),
                                Duration(30s), Duration(30s), Duration(2s)}));

  // Without a base for the first failure and a previous wait of 0, 1 s stands in.
  auto login = NewFastBackoffManager(kLogin, &clock);
  login->Backoff(0s, false);
  EXPECT_EQ(login->Backoff(0s, true), 2s);
}

TEST(Jitter, AddsAShareOfTheDuration) {
  {
    FixedRandom half(0.5);
    EXPECT_EQ(Jitter(1s, 0), 1500ms);
    EXPECT_EQ(Jitter(1s, -1), 1500ms);
    EXPECT_EQ(Jitter(1s, 0.1), 1050ms);
  }
  {
    FixedRandom almost_one(1 - 0x1p-53);
    EXPECT_LT(Jitter(200ms, 0.5), 300ms);
  }
  for (int i = 0; i < 100; i++) {
    Duration d = Jitter(200ms, 0.5);
    EXPECT_GE(d, 200ms);
    EXPECT_LT(d, 300ms);
  }
}

// Runs a loop on its own thread over a fake clock, and steps it: each step checks that the loop
// waits exactly the expected time before its next run.
class LoopTest : public ::testing::Test {
 protected:
  ~LoopTest() override {
    stop_.Close();
    if (loop_.joinable()) loop_.join();
  }

  // Runs `loop` on the loop thread; it reports each run with Ran().
  void StartLoop(std::function<void()> loop) {
    loop_ = std::thread([this, loop = std::move(loop)] {
      loop();
      ended_.Close();
    });
  }
  // Runs BackoffUntil with `manager`, which the fixture keeps until the loop has ended.
  void Start(std::function<RunResult()> run, std::unique_ptr<BackoffManager> manager,
             bool sliding) {
    manager_ = std::move(manager);
    StartLoop([this, run = std::move(run), sliding] {
      BackoffUntil(
          [&] {
            Ran();
            return run();
          },
          *manager_, sliding, stop_, &clock_);
    });
  }
  void Ran() { runs_.Send(clock_.Now()); }

  // The time of the next run, or nullopt when none comes within a generous real-time limit.
  std::optional<base::Time> NextRun() {
    std::optional<base::Time> t;
    base::Timer watchdog = base::NewTimer(10s);
    base::Select(base::RecvCase(runs_, &t), base::RecvCase(watchdog.C()));
    return t;
  }

  // Checks that the loop, having armed its timer, runs again after exactly `wait`.
  void ExpectWait(Duration wait) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    base::Time armed = clock_.Now();
    clock_.Advance(wait - 1ns);
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "fired before " << wait.count() << "ns";
    clock_.Advance(1ns);
    std::optional<base::Time> t = NextRun();
    ASSERT_TRUE(t.has_value()) << "no run after " << wait.count() << "ns";
    EXPECT_EQ(*t - armed, wait);
  }

  base::FakeClock clock_;
  base::DoneSignal stop_;
  base::DoneSignal ended_;
  base::Chan<base::Time> runs_{100};
  std::unique_ptr<BackoffManager> manager_;
  std::thread loop_;
};

RunResult AlwaysRefused() {
  return RunResult{false, base::NewError("refused")};
}

TEST_F(LoopTest, SlidingWaitsFollowTheRunJustEnded) {
  FixedRandom zero(0);
  Start(AlwaysRefused, NewFastBackoffManager(kLogin, &clock_), true);
  ASSERT_TRUE(NextRun());
  for (Duration w : {2s, 4s, 8s, 10s, 10s}) ExpectWait(w);
}

TEST_F(LoopTest, NotSlidingWaitsFollowThePreviousRun) {
  FixedRandom zero(0);
  Start(AlwaysRefused, NewFastBackoffManager(kLogin, &clock_), false);
  ASSERT_TRUE(NextRun());
  for (Duration w : {1s, 2s, 4s, 8s, 10s}) ExpectWait(w);
}

TEST_F(LoopTest, HeartbeatOutcomes) {
  FixedRandom zero(0);
  std::vector<bool> fails = {true, true, true, true, true, true, false, true};
  Start(
      [fails, i = size_t{0}]() mutable {
        bool f = i < fails.size() && fails[i++];
        return RunResult{false, f ? base::NewError("send") : base::Error()};
      },
      NewFastBackoffManager(Heartbeat(30s), &clock_), true);
  ASSERT_TRUE(NextRun());
  for (Duration w : {2s, 4s, 8s, 16s, 30s, 30s, 30s, 2s}) ExpectWait(w);
}

TEST_F(LoopTest, StopWhileWaiting) {
  Start([] { return RunResult{}; },
        std::make_unique<BackoffFunc>([](Duration, bool) { return Duration(1h); }), true);
  ASSERT_TRUE(NextRun());
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  stop_.Close();
  EXPECT_TRUE(ended_.WaitFor(10s));
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // the loop released its timer
}

TEST(BackoffUntil, DoneOrStoppedEndsWithoutFurtherBackoff) {
  int calls = 0;
  BackoffFunc counting([&](Duration, bool) {
    calls++;
    return Duration(1s);
  });
  int runs = 0;
  base::DoneSignal open;
  BackoffUntil([&] { return RunResult{++runs == 1, base::Error()}; }, counting, true, open);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(calls, 1);  // only the call that arms the timer

  base::DoneSignal stopped;
  stopped.Close();
  runs = 0;
  calls = 0;
  BackoffUntil([&] { return RunResult{false, base::Error()}; }, counting, false, stopped);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(calls, 1);
}

// The period counts from the end of a run: a run of 300 ms with a period of 1 s starts every
// 1.3 s.
TEST_F(LoopTest, UntilPeriodCountsFromTheEndOfARun) {
  StartLoop([this] {
    Until(
        [this] {
          Ran();
          clock_.Advance(300ms);
        },
        1s, stop_, &clock_);
  });
  std::optional<base::Time> first = NextRun();
  ASSERT_TRUE(first);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(1s);
    std::optional<base::Time> t = NextRun();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t - *first, i * 1300ms);
  }
}

}  // namespace
}  // namespace qev::util::wait
