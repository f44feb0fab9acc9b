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

namespace qev::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWatchdog = seconds(30);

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

}  // namespace
}  // namespace qev::base
