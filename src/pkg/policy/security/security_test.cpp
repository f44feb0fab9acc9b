/*
 * Checks that a feature counts as allowed only when a set is present and holds its exact name:
 * null, empty and differently cased lookups give false.
 */
#include "pkg/policy/security/security.h"

#include <gtest/gtest.h>

namespace qev::policy::security {
namespace {

TEST(UnsafeFeaturesTest, IsEnabled) {
  EXPECT_FALSE(IsEnabled(nullptr, TokenSourceExec));
  UnsafeFeatures empty = NewUnsafeFeatures();
  EXPECT_FALSE(IsEnabled(&empty, TokenSourceExec));
  UnsafeFeatures allowed = NewUnsafeFeatures({std::string(TokenSourceExec)});
  EXPECT_TRUE(allowed.IsEnabled("TokenSourceExec"));
  EXPECT_FALSE(allowed.IsEnabled("tokensourceexec"));
}

}  // namespace
}  // namespace qev::policy::security
