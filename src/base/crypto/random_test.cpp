/*
 * Checks that random fills succeed and differ, and that a scoped source replaces the system one
 * only while it lives.
 */
#include "base/crypto/random.h"

#include <gtest/gtest.h>

#include <array>

namespace qev::base::crypto {
namespace {

TEST(RandomBytes, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);  // 2^-256 chance of a false failure
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  // An empty request succeeds and writes nothing.
  EXPECT_FALSE(RandomBytes({}));
}

TEST(RandomBytes, ScopedSourcePinsBytesUntilDestroyed) {
  std::array<uint8_t, 4> got{};
  {
    ScopedRandomSource fixed([](std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
    });
    ASSERT_FALSE(RandomBytes(got));
    EXPECT_EQ(got, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  }
  std::array<uint8_t, 32> after{}, pinned{};
  // This is what the scoped source would write into 32 bytes, so a hook still in force would make
  // the two equal.
  for (size_t i = 0; i < pinned.size(); ++i) pinned[i] = static_cast<uint8_t>(i + 1);
  ASSERT_FALSE(RandomBytes(after));
  EXPECT_NE(after, pinned);  // the system source again
}

}  // namespace
}  // namespace qev::base::crypto
