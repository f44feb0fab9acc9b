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
  EXPECT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace qev::base::crypto
