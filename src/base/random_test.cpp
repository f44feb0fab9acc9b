/*
 * Checks the random functions with scripted sources, where exact results are known, and with the
 * default engine, where only range and spread can be tested. The scripts also cover nesting and
 * the values next to 1. A death test covers the bound that RandomIntn refuses.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qev::base {
namespace {

TEST(RandomTest, ScriptedSourcesDriveEveryDraw) {
  for (double r : {0.0, 0.25, 0.5, 0.999}) {
    ScopedRandomSource fixed([r] { return Uint64ForFloat64(r); });
    EXPECT_EQ(RandomFloat64(), r);
  }
  {
    std::vector<uint64_t> script = {0, std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63};
    size_t next = 0;
    ScopedRandomSource scripted([&] { return script[next++ % script.size()]; });
    EXPECT_EQ(RandomUint64(), 0u);
    EXPECT_EQ(RandomIntn(10), 9);  // the largest value maps to the top of the range
    // The third value, 2^63, shifts down to 2^52, and 2^52 / 2^53 is 0.5.
    EXPECT_EQ(RandomFloat64(), 0.5);
    {
      ScopedRandomSource inner([] { return uint64_t{42}; });  // nests
      EXPECT_EQ(RandomUint64(), 42u);
    }
    // The inner draw did not advance next, which is now 3 and wraps to the first value.
    EXPECT_EQ(RandomUint64(), 0u);  // the outer one again
  }
  // Values near 1 stay below 1.
  ScopedRandomSource top([] { return std::numeric_limits<uint64_t>::max(); });
  EXPECT_LT(RandomFloat64(), 1.0);
  EXPECT_EQ(Uint64ForFloat64(1.0), Uint64ForFloat64(std::nextafter(1.0, 0.0)));
}

TEST(RandomTest, DefaultSourceStaysInRange) {
  int counts[5] = {};
  for (int i = 0; i < 50000; ++i) {
    const double f = RandomFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    const int64_t n = RandomIntn(5);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 5);
    ++counts[n];
  }
  for (int c : counts) {  // 10000 expected, sd about 89
    // The margin of 1000 is about 11 standard deviations, so chance alone practically never fails
    // this.
    EXPECT_GT(c, 9000);
    EXPECT_LT(c, 11000);
  }
  EXPECT_EQ(RandomIntn(1), 0);
  // With the largest possible bound the result still lies below it, so it fits int64_t and cannot
  // turn negative.
  const int64_t big = RandomIntn(std::numeric_limits<int64_t>::max());
  EXPECT_GE(big, 0);
}

TEST(RandomDeathTest, NonPositiveBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RandomIntn(0), "not positive");
}

}  // namespace
}  // namespace qev::base
