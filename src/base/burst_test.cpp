#include "base/burst.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace qev::base {
namespace {

using std::chrono::seconds;

// The lines reported, with the name of the report function that reported each.
struct Reported {
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);

  FailureBurst::Report To(std::string name) {
    return [this, name](const std::string& line) {
      base::MutexLock lock(mu);
      lines.push_back(name + ": " + line);
    };
  }
  std::vector<std::string> Lines() {
    base::MutexLock lock(mu);
    return lines;
  }
};

// A burst is one line at once and one summary once its interval has passed, by the timer when
// nothing else comes; the summary carries the last failure's text and goes to the last report
// function given. A failure after a quiet interval starts a new burst.
TEST(FailureBurstTest, FirstAtOnceThenOneSummaryPerInterval) {
  FakeClock clock;
  Reported out;
  FailureBurst burst(seconds(5), &clock);

  burst.Note("refused a: x", out.To("r1"));
  EXPECT_EQ(out.Lines(), std::vector<std::string>{"r1: refused a: x"});
  burst.Note("refused b: x", out.To("r2"));
  clock.Advance(seconds(1));
  burst.Note("refused c: y", out.To("r3"));
  EXPECT_EQ(out.Lines().size(), 1u) << "a failure within the interval was reported at once";

  clock.Advance(seconds(4));
  ASSERT_EQ(out.Lines().size(), 2u);
  EXPECT_EQ(out.Lines()[1], "r3: refused c: y (2 times since the last report)");

  // Within the interval of the summary: counted, and reported by the next failure after it.
  clock.Advance(seconds(1));
  burst.Note("refused d: z", out.To("r4"));
  EXPECT_EQ(out.Lines().size(), 2u);
  clock.Advance(seconds(4));
  ASSERT_EQ(out.Lines().size(), 3u);
  EXPECT_EQ(out.Lines()[2], "r4: refused d: z (1 time since the last report)");

  // Quiet for an interval: the next one starts a burst of its own.
  clock.Advance(seconds(30));
  EXPECT_EQ(out.Lines().size(), 3u) << "a summary without failures";
  burst.Note("refused e: z", out.To("r5"));
  ASSERT_EQ(out.Lines().size(), 4u);
  EXPECT_EQ(out.Lines()[3], "r5: refused e: z");
}

// Ten thousand failures from several tasks at once give one line and one summary that counts
// them all.
TEST(FailureBurstTest, ConcurrentFailuresAreCountedOnce) {
  FakeClock clock;
  Reported out;
  FailureBurst burst(seconds(5), &clock);
  constexpr int kTasks = 4, kEach = 2500;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) burst.Note("refused", out.To("r"));
    });
  }
  for (auto& t : tasks) t.join();
  clock.Advance(seconds(5));
  ASSERT_EQ(out.Lines().size(), 2u);
  EXPECT_EQ(out.Lines()[1],
            "r: refused (" + std::to_string(kTasks * kEach - 1) + " times since the last report)");
}

// A summary still pending when its burst is destroyed is reported all the same.
TEST(FailureBurstTest, PendingSummaryOutlivesTheBurst) {
  FakeClock clock;
  Reported out;
  {
    FailureBurst burst(seconds(5), &clock);
    burst.Note("a", out.To("r"));
    burst.Note("b", out.To("r"));
  }
  clock.Advance(seconds(5));
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"r: a", "r: b (1 time since the last report)"}));
}

}  // namespace
}  // namespace qev::base
