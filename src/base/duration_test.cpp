/*
 * Checks the printed form of durations at the points where the unit changes, with fractions,
 * negative values and both ends of the 64-bit range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qev::base {
namespace {

TEST(FormatDuration, CompactUnitForm) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds, std::chrono::milliseconds,
      std::chrono::microseconds, std::chrono::nanoseconds;
  // Once a larger unit appears, the smaller ones are printed even when zero, as in "1h0m0s". The
  // most negative count has a magnitude one above the largest positive one, so its text ends in
  // 808s instead of 807s.
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00B5s"},
      {microseconds(1), "1\u00B5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1), "1ms"},
      {milliseconds(200), "200ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(4), "4s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {seconds(60), "1m0s"},
      {minutes(60), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3), "1h2m3s"},
      {hours(100) + milliseconds(500), "100h0m0.5s"},
      {nanoseconds(-1), "-1ns"},
      {seconds(-90), "-1m30s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace qev::base
