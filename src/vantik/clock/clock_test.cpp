#include "vantik/clock/clock.h"

#include <gtest/gtest.h>

namespace qev::vantik::clock {
namespace {

TEST(RealClock, SinceJustNowIsNotNegative) {
  Clock& c = RealClock();
  EXPECT_GE(c.Since(c.Now()).count(), 0);
  // A time in the future lies a negative duration back.
  EXPECT_LT(c.Since(c.Now() + std::chrono::hours(1)).count(), 0);
}

}  // namespace
}  // namespace qev::vantik::clock
