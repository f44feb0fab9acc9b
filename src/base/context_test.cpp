/*
 * Checks how contexts end, which error and cause they then report, and how values, deadlines and
 * timers behave along a chain of parents. Several tests run on a fake clock: they move time with
 * Advance and count PendingTimers to see whether a timer was released. Cancel functions matter for
 * lifetime too, as each holds its node, so a context lives until its handles and its cancel
 * function are gone. The last test races creation, cancellation and dropping against the end of
 * the root.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

using std::chrono::seconds;

using testutil::kWatchdog;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().IsClosed());
  EXPECT_TRUE(IsZero(bg.Deadline()));
  EXPECT_EQ(bg.Value(&kWatchdog), nullptr);
  EXPECT_FALSE(Cause(bg));
  // Select returns the index of the case it took; a Never signal cannot be ready, so the default
  // at index 1 wins.
  EXPECT_EQ(Select(DoneCase(bg.Done()), DefaultCase()), 1);
}

// Cancelling a node ends its whole subtree, through value nodes, and nothing above or beside it.
TEST(ContextTest, CancelEndsTheSubtreeOnly) {
  static const int key = 0;
  auto [root, cancel_root] = WithCancel(Background());
  auto [a, cancel_a] = WithCancel(root);
  Context a_value = WithValue(a, &key, std::make_shared<int>(1));
  // Attach asks the value node for its nearest cancellable node and gets a, so a_child is entered
  // in a's children although a is not its direct parent.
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
  // Attach finds the error already set on a and passes it on without entering late in a's
  // children.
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
  // 4 s + 1 s lands exactly on the deadline, which already counts as reached. The checks below
  // need the timer callback to have run by the time Advance returns.
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.Done().IsClosed());
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  EXPECT_EQ(Cause(ctx), kErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);  // the first end stays
}

TEST(ContextTest, CauseTellsWhyAContextEnded) {
  const Error lost = NewError("session lost");
  FakeClock clock;
  struct Case {
    const char* name;
    std::function<std::pair<Context, std::function<void()>>()> make;  // a context and its end
    Error err, cause;
  };
  const Case cases[] = {
      {"cancel with cause",
       [&] {
         auto [ctx, cancel] = WithCancelCause(Background());
         return std::make_pair(ctx, std::function<void()>([c = cancel, &lost] { c(lost); }));
       },
       kErrCanceled, lost},
      {"cancel with no cause",
       [] {
         auto [ctx, cancel] = WithCancelCause(Background());
         // Cancel replaces an empty cause with the error itself, so Cause reports kErrCanceled.
         return std::make_pair(ctx, std::function<void()>([c = cancel] { c(Error()); }));
       },
       kErrCanceled, kErrCanceled},
      {"plain cancel",
       [] {
         auto [ctx, cancel] = WithCancel(Background());
         return std::make_pair(ctx, std::function<void()>(cancel));
       },
       kErrCanceled, kErrCanceled},
      {"deadline",
       [&] {
         auto [ctx, cancel] = WithTimeout(Background(), seconds(1), &clock);
         // The cancel function is dropped on return, so the returned ctx alone keeps the node and
         // its timer alive until the clock moves.
         return std::make_pair(ctx, std::function<void()>([&] { clock.Advance(seconds(1)); }));
       },
       kErrDeadlineExceeded, kErrDeadlineExceeded},
      {"child of a parent cancelled with a cause",
       [&] {
         auto [parent, cancel] = WithCancelCause(Background());
         // Cancel hands error and cause down separately, so the child reports kErrCanceled with
         // lost as its cause, even across the value node.
         auto [child, unused] = WithCancel(WithValue(parent, &lost, nullptr));
         return std::make_pair(child, std::function<void()>([c = cancel, &lost] { c(lost); }));
       },
       kErrCanceled, lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, end] = c.make();
    EXPECT_FALSE(Cause(ctx));  // nothing while it lives
    end();
    EXPECT_EQ(ctx.Err(), c.err);
    EXPECT_EQ(Cause(ctx), c.cause);
  }
}

TEST(ContextTest, ValuesAreSeenByDescendantsAndShadowed) {
  // Keys are compared by address, so two ints of equal value are still different keys.
  static const int user_key = 0, run_key = 0;
  Context a = WithValue(Background(), &user_key, std::make_shared<std::string>("alice"));
  Context b = WithValue(a, &run_key, std::make_shared<int>(7));
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, &user_key, std::make_shared<std::string>("bob"));
  auto text = [](const Context& ctx) {
    auto v = ctx.Value(&user_key);
    return v ? *static_cast<const std::string*>(v.get()) : std::string("<none>");
  };
  EXPECT_EQ(text(a), "alice");
  EXPECT_EQ(text(c), "alice");
  EXPECT_EQ(text(d), "bob");
  EXPECT_EQ(*static_cast<const int*>(d.Value(&run_key).get()), 7);
  EXPECT_EQ(a.Value(&run_key), nullptr);
  cancel();
  EXPECT_EQ(text(d), "bob");  // values stay after the end
}

TEST(ContextTest, DeadlinesCombineAndReleaseTheirTimers) {
  FakeClock clock;
  const Time t0 = clock.Now();
  auto [outer, cancel_outer] = WithDeadline(Background(), t0 + seconds(10), &clock);
  // A later deadline under an earlier one keeps the earlier; an earlier one wins.
  auto [later, cancel_later] = WithDeadline(outer, t0 + seconds(20), &clock);
  auto [sooner, cancel_sooner] = WithTimeout(outer, seconds(2), &clock);
  Context valued = WithValue(sooner, &clock, nullptr);
  EXPECT_EQ(later.Deadline(), t0 + seconds(10));
  EXPECT_EQ(valued.Deadline(), t0 + seconds(2));
  EXPECT_EQ(clock.PendingTimers(), 2u);  // later needs no timer of its own

  cancel_sooner();  // releases its timer
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(sooner.Err(), kErrCanceled);
  // The timer of outer fires at t0 + 10 s and ends later as its child, so both report the deadline
  // error.
  clock.Advance(seconds(10));
  EXPECT_EQ(outer.Err(), kErrDeadlineExceeded);
  EXPECT_EQ(later.Err(), kErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A deadline that has passed ends the context at once, with no timer.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - seconds(1), &clock);
  // The clock stands at t0 + 10 s and the deadline at t0 + 9 s; ArmDeadline compares the two
  // before it makes a timer.
  EXPECT_EQ(past.Err(), kErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A time-out too long to add to the time does not wrap round into the past.
  auto [endless, cancel_endless] = WithTimeout(Background(), Duration::max(), &clock);
  EXPECT_FALSE(endless.Err());
  // WithTimeout catches the overflow of the 64-bit sum and uses the largest value instead.
  EXPECT_EQ(endless.Deadline(), Time::max());
  cancel_endless();
  cancel_outer();
  cancel_later();
  cancel_past();
}

TEST(ContextTest, DroppedContextReleasesItsTimer) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  {
    auto [ctx, cancel] = WithTimeout(parent, seconds(60), &clock);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  // The parent lists its children by weak pointer and the timer callback holds one too, so leaving
  // the block destroys the node, and its destructor stops the timer. A strong reference in either
  // place would keep the count at 1.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel_parent();
}

TEST(ContextTest, DeadlineOnTheRealClockWakesASelect) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(5));
  Chan<int> never;
  // Nothing is sent on this channel, so only the Done case at index 1 can wake the Select.
  EXPECT_EQ(Select(RecvCase(never), DoneCase(ctx.Done())), 1);
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
  cancel();
}

// Contexts are made, cancelled and dropped from many tasks while their ancestors are cancelled.
TEST(ContextTest, ConcurrentCancellationOfATree) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    WaitGroup wg;
    std::atomic<int> ended{0};
    constexpr int kTasks = 8;
    wg.Add(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      Go([&, i, &root = root] {
        for (int j = 0; j < 50; ++j) {
          // Once the root has ended, Attach ends a new child at once, so a task that comes late
          // does not miss the cancellation.
          auto [child, cancel_child] = WithCancel(root);
          auto [grandchild, cancel_grandchild] = WithTimeout(child, seconds(60));
          if ((i + j) % 3 == 0) cancel_child();
          if ((i + j) % 3 == 1) cancel_grandchild();
          // a third of them are simply dropped
          if (j == 49) {
            // At j = 49, tasks 1, 4 and 7 get remainder 2 and cancel nothing, so they depend on
            // the root here; the other five have already ended grandchild, directly or through
            // child.
            grandchild.Done().Wait();  // ends when the root is cancelled
            if (grandchild.Err()) ++ended;
          }
        }
        wg.Done();
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel_root();
    ASSERT_TRUE(wg.WaitFor(kWatchdog));
    EXPECT_EQ(ended, kTasks);
  }
}

}  // namespace
}  // namespace qev::base
