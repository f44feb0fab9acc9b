/*
 * Checks that an installed probe overrides the processor's features and that nullptr brings them
 * back.
 */
#include "base/crypto/cpu.h"

#include <gtest/gtest.h>

namespace qev::base::crypto {
namespace {

TEST(CpuFeatures, ProbeCanBeReplacedAndRestored) {
  const CpuFeatures real = CurrentCpuFeatures();
  auto none = []() { return CpuFeatures{}; };
  CpuFeatureProbe previous = SetCpuFeatureProbe(none);
  // A null previous probe shows that no replacement was in force before.
  EXPECT_EQ(previous, nullptr);
  EXPECT_FALSE(CurrentCpuFeatures().aes);
  SetCpuFeatureProbe(nullptr);
  EXPECT_EQ(CurrentCpuFeatures().aes, real.aes);
  EXPECT_EQ(CurrentCpuFeatures().ssse3, ProbeCpuFeatures().ssse3);
}

}  // namespace
}  // namespace qev::base::crypto
