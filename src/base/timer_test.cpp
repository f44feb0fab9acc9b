#include "base/timer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testutil::kWatchdog;

// A timer's value: the time it fired, or nothing yet.
std::optional<Time> Poll(const Timer& t) {
  return t.C().TryRecv();
}

TEST(TimerTest, FiresWhenFakeTimePassesIt) {
  FakeClock clock;
  const Time start = clock.Now();
  Timer t = NewTimer(seconds(2), &clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(milliseconds(1999));
  EXPECT_EQ(Poll(t), std::nullopt);
  clock.Advance(seconds(5));
  EXPECT_EQ(Poll(t), start + seconds(2));  // the time it was due, not the end of the advance
  EXPECT_EQ(clock.Now(), start + milliseconds(6999));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TimerTest, StopAndResetReportPendingAndLeaveNoStaleValue) {
  FakeClock clock;
  const Time start = clock.Now();
  Timer t = NewTimer(seconds(1), &clock);
  EXPECT_TRUE(t.Stop());   // it was pending
  EXPECT_FALSE(t.Stop());  // not any more
  clock.Advance(seconds(2));
  EXPECT_EQ(Poll(t), std::nullopt);

  EXPECT_FALSE(t.Reset(seconds(1)));  // armed again, from now
  EXPECT_TRUE(t.Reset(seconds(3)));   // replaces the arming
  clock.Advance(seconds(2));
  EXPECT_EQ(Poll(t), std::nullopt);
  clock.Advance(seconds(1));
  // Fired and not received: Reset takes the value back, so C() only sees the new arming.
  EXPECT_EQ(t.C().Len(), 1u);
  EXPECT_FALSE(t.Reset(seconds(1)));
  EXPECT_EQ(t.C().Len(), 0u);
  clock.Advance(seconds(1));
  EXPECT_EQ(Poll(t), start + seconds(6));
  // Stop takes back a value that was not received, too.
  t.Reset(Duration::zero());
  clock.Advance(Duration::zero());  // lets what is due fire
  EXPECT_EQ(t.C().Len(), 1u);
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().Len(), 0u);
}

// Callbacks, timers and tickers of one clock fire in time order, ties in arming order, each
// seeing its own time as Now(); a callback that arms a timer inside the advance window gets it
// fired in the same Advance.
TEST(TimerTest, FakeClockFiresInTimeOrder) {
  FakeClock clock;
  const Time start = clock.Now();
  base::Mutex mu;
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] {
      base::MutexLock lock(mu);
      fired.emplace_back(name, clock.Now() - start);
    };
  };
  AfterFunc(seconds(3), record("c"), &clock, CallbackKind::kNonBlocking);
  AfterFunc(seconds(1), record("a"), &clock, CallbackKind::kNonBlocking);
  AfterFunc(seconds(3), record("d"), &clock, CallbackKind::kNonBlocking);  // ties with c
  AfterFunc(
      seconds(2),
      [&] {
        record("b")();
        AfterFunc(milliseconds(500), record("b+"), &clock, CallbackKind::kNonBlocking);
      },
      &clock, CallbackKind::kNonBlocking);
  AfterFunc(seconds(10), record("late"), &clock, CallbackKind::kNonBlocking);
  ASSERT_TRUE(clock.BlockUntilWaiters(5));

  clock.Advance(seconds(4));
  const std::vector<std::pair<std::string, Duration>> want = {
      {"a", seconds(1)}, {"b", seconds(2)}, {"b+", milliseconds(2500)},
      {"c", seconds(3)}, {"d", seconds(3)},
  };
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.Now(), start + seconds(4));

  // Set moves forward the same way; backward it fires nothing.
  clock.Set(start + seconds(1));
  EXPECT_EQ(fired.size(), want.size());
  clock.Set(start + seconds(10));
  EXPECT_EQ(fired.back(), std::make_pair(std::string("late"), Duration(seconds(10))));
}

TEST(TimerTest, TickerKeepsItsRhythmAndDropsMissedTicks) {
  FakeClock clock;
  const Time start = clock.Now();
  Ticker ticker = NewTicker(seconds(1), &clock);
  clock.Advance(seconds(1));
  EXPECT_EQ(ticker.C().TryRecv(), start + seconds(1));
  clock.Advance(milliseconds(5500));  // ticks at 2..6 s; the receiver takes none of them
  EXPECT_EQ(ticker.C().Len(), 1u);    // only the first is kept
  EXPECT_EQ(ticker.C().TryRecv(), start + seconds(2));
  clock.Advance(milliseconds(500));
  EXPECT_EQ(ticker.C().TryRecv(), start + seconds(7));  // still on whole seconds

  ticker.Reset(seconds(3));  // a new period, counted from now (7 s)
  clock.Advance(seconds(2));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_EQ(ticker.C().TryRecv(), start + seconds(10));
  clock.Advance(seconds(3));
  ticker.Stop();  // takes back the tick of 13 s
  clock.Advance(seconds(30));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A callback that may block runs on a task of its own: it holds up neither the other timers nor
// Advance. A non-blocking one has run when Advance returns.
TEST(TimerTest, MayBlockCallbacksRunOnTheirOwnTasks) {
  FakeClock clock;
  DoneSignal release, entered;
  std::atomic<bool> quick_ran{false}, slow_done{false};
  AfterFunc(
      seconds(1),
      [&] {
        entered.Close();
        release.Wait();
        slow_done = true;
      },
      &clock);
  AfterFunc(
      seconds(2), [&] { quick_ran = true; }, &clock, CallbackKind::kNonBlocking);
  Timer after = NewTimer(seconds(3), &clock);

  clock.Advance(seconds(3));
  EXPECT_TRUE(quick_ran);
  EXPECT_TRUE(after.C().TryRecv().has_value());
  ASSERT_TRUE(entered.WaitFor(kWatchdog));
  EXPECT_EQ(clock.RunningCallbacks(), 1u);
  EXPECT_FALSE(slow_done);
  release.Close();
  ASSERT_TRUE(clock.WaitCallbacks());
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(clock.RunningCallbacks(), 0u);
}

TEST(TimerTest, StoppedCallbackDoesNotRunAndResetRearmsIt) {
  FakeClock clock;
  std::atomic<int> runs{0};
  Timer t = AfterFunc(
      seconds(1), [&] { ++runs; }, &clock, CallbackKind::kNonBlocking);
  EXPECT_TRUE(t.Stop());
  clock.Advance(seconds(2));
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(t.Reset(seconds(1)));
  clock.Advance(seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Stop());            // it has fired
  EXPECT_EQ(Poll(t), std::nullopt);  // a callback timer never sends
}

// The code under test arms its timer on a task of its own; the test waits for that, then moves
// the time, instead of sleeping.
TEST(TimerTest, BlockUntilWaitersLetsATestStepAnotherTask) {
  FakeClock clock;
  std::optional<Time> woke;
  Task worker = Go([&] {
    Timer t = NewTimer(seconds(30), &clock);
    woke = t.C().Recv();
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(30));
  worker.Join();
  EXPECT_TRUE(woke.has_value());
  EXPECT_FALSE(clock.BlockUntilWaiters(1, milliseconds(1)));
}

TEST(TimerTest, DueTimerFiresWithoutAdvance) {
  FakeClock clock;
  Timer t = NewTimer(-seconds(1), &clock);
  EXPECT_EQ(t.C().Recv(), clock.Now());
}

TEST(TimerTest, RealClockTimersFire) {
  Timer t = NewTimer(milliseconds(1));
  std::optional<Time> fired = t.C().Recv();
  ASSERT_TRUE(fired.has_value());
  DoneSignal done;
  AfterFunc(milliseconds(1), [done] { done.Close(); });
  EXPECT_TRUE(done.WaitFor(kWatchdog));
  Ticker ticker = NewTicker(milliseconds(1));
  EXPECT_TRUE(ticker.C().Recv().has_value());
  EXPECT_TRUE(ticker.C().Recv().has_value());
  ticker.Stop();
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// Pending timers cost no thread: one facility thread serves them all.
TEST(TimerTest, PendingTimersCostNoThread) {
  Timer warm = NewTimer(std::chrono::hours(1));  // the facility thread exists from here on
  WaitLiveTaskCount(0, seconds(2));              // and callbacks of earlier tests have ended
  const size_t before = ThreadCount();
  std::vector<Timer> timers;
  for (int i = 0; i < 2000; ++i) {
    timers.push_back(NewTimer(std::chrono::hours(1) + milliseconds(i)));
    AfterFunc(std::chrono::hours(1), [] {});
    timers.push_back(AfterFunc(std::chrono::hours(1), [] {}));
  }
  EXPECT_LE(ThreadCount(), before);
  for (Timer& t : timers) EXPECT_TRUE(t.Stop());
  warm.Stop();
}

TEST(TickerDeathTest, NonPositivePeriodEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewTicker(Duration::zero()), "positive period");
}

}  // namespace
}  // namespace qev::base
