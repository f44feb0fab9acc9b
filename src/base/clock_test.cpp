/*
 * Checks the real clock by order only, since its time moves on between calls, and the fake clock
 * by exact values, since only the test moves it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qev::base {
namespace {

using std::chrono::seconds;

TEST(ClockTest, RealClockSince) {
  Clock& clock = RealClock();
  const Time now = clock.Now();
  EXPECT_GE(clock.Since(now), Duration::zero());
  // A whole hour ahead, so the time spent between the two readings cannot make the difference
  // positive.
  EXPECT_LT(clock.Since(now + std::chrono::hours(1)), Duration::zero());
  EXPECT_EQ(&RealClock(), &ClockOrReal(nullptr));
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  const Time start = FromUnixNano(1000000000LL * 1700000000LL);
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Since(start), Duration::zero());
  clock.Advance(seconds(90));
  EXPECT_EQ(clock.Now(), start + seconds(90));
  clock.Advance(-seconds(5));  // ignored
  // Still 90, not 85.
  EXPECT_EQ(clock.Since(start), seconds(90));
  clock.Set(start - seconds(1));  // backward is allowed
  EXPECT_EQ(clock.Now(), start - seconds(1));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(clock.RunningCallbacks(), 0u);
}

}  // namespace
}  // namespace qev::base
