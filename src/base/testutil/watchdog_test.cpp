/*
 * Covers both outcomes of WaitUntil: a condition that another thread makes true or that holds at
 * once, and one that never holds, where the recorded failure is caught and its text compared.
 */
#include "base/testutil/watchdog.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qev::base::testutil {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    set = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, "the setter"));
  setter.join();
  // Passes with no time allowed because the condition is checked before the clock.
  EXPECT_TRUE(WaitUntil([] { return true; }, "nothing", 0s)) << "a condition that holds at once";
}

TEST(WaitUntil, FailsTheTestWhenTheWatchdogEndsTheWait) {
  // Starts as true so that the last check proves the call returned false.
  bool returned = true;
  EXPECT_NONFATAL_FAILURE(
      returned = WaitUntil([] { return false; }, "a peer that never comes", 30ms),
      "the watchdog (30ms) ended the wait for a peer that never comes");
  EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace qev::base::testutil
