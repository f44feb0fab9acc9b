#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace qev::base {
namespace {

using std::chrono::seconds;

constexpr auto kWatchdog = seconds(30);

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().IsClosed());
  EXPECT_TRUE(IsZero(bg.Deadline()));
  EXPECT_EQ(bg.Value(&kWatchdog), nullptr);
  EXPECT_FALSE(Cause(bg));
  EXPECT_EQ(Select(DoneCase(bg.Done()), DefaultCase()), 1);
}

// Cancelling a node ends its whole subtree, through value nodes, and nothing above or beside it.
TEST(ContextTest, CancelEndsTheSubtreeOnly) {
  static const int key = 0;
  auto [root, cancel_root] = WithCancel(Background());
  auto [a, cancel_a] = WithCancel(root);
  Context a_value = WithValue(a, &key, std::make_shared<int>(1));
  auto [a_child, cancel_a_child] = WithCancel(a_value);
  auto [a_grandchild, cancel_a_grandchild] = WithTimeout(a_child, seconds(3600));
  auto [b, cancel_b] = WithCancel(root);

  cancel_a();
  for (const Context& ended : {a, a_value, a_child, a_grandchild}) {
    EXPECT_TRUE(ended.Done().IsClosed());
    EXPECT_EQ(ended.Err(), kErrCanceled);
    EXPECT_EQ(ended.Err().Text(), "context canceled");
  }
  for (const Context& alive : {root, b}) {
    EXPECT_FALSE(alive.Done().IsClosed());
    EXPECT_FALSE(alive.Err());
  }
  cancel_a();  // again: nothing changes
  EXPECT_EQ(a.Err(), kErrCanceled);

  // A child made under an ended parent is ended at once.
  auto [late, cancel_late] = WithCancel(a_value);
  EXPECT_EQ(late.Err(), kErrCanceled);
  cancel_root();
  EXPECT_EQ(b.Err(), kErrCanceled);
  cancel_b();
  cancel_late();
  cancel_a_child();
  cancel_a_grandchild();
}

TEST(ContextTest, DeadlineOnTheFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), &clock);
  EXPECT_EQ(ctx.Deadline(), clock.Now() + seconds(5));
  clock.Advance(seconds(4));
  EXPECT_FALSE(ctx.Err());
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.Done().IsClosed());
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  EXPECT_EQ(Cause(ctx), kErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);  // the first end stays
}

}  // namespace
}  // namespace qev::base
