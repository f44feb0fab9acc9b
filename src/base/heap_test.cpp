#include "base/heap.h"

#include <gtest/gtest.h>

#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

TEST(Heap, ReleasesAskedForTogetherRunOnce) {
  SetUpHeap();
  SetUpHeap();  // a second call changes nothing
  const unsigned long before = FreedMemoryReleases();
  for (int i = 0; i < 5; ++i) ReleaseFreedMemorySoon();
  ASSERT_TRUE(
      testutil::WaitUntil([&] { return FreedMemoryReleases() > before; }, "the release asked for"));
  // Once it has run, a new request makes a new release.
  ReleaseFreedMemorySoon();
  ASSERT_TRUE(testutil::WaitUntil([&] { return FreedMemoryReleases() > before + 1; },
                                  "the release asked for after it"));
  EXPECT_EQ(FreedMemoryReleases(), before + 2);
}

}  // namespace
}  // namespace qev::base
