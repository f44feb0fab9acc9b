#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testutil::kWatchdog;

TEST(SelectTest, TakesAReadyCaseOrTheDefault) {
  Chan<int> in(1), out(1), unused;
  DoneSignal stop;
  std::optional<int> got;
  bool sent = false;

  EXPECT_EQ(Select(RecvCase(in, &got), DoneCase(stop), DefaultCase()), 2);
  ASSERT_TRUE(in.Send(5));
  EXPECT_EQ(Select(RecvCase(in, &got), DoneCase(stop), DefaultCase()), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(Select(DefaultCase(), SendCase(out, 6, &sent)), 1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(Select(SendCase(out, 7), DefaultCase()), 1);  // full
  stop.Close();
  EXPECT_EQ(Select(RecvCase(unused), DoneCase(stop)), 1);

  // A closed channel is ready: a receive gets nullopt, a send reports that nothing went.
  in.Close();
  out.Close();
  got = 1;
  EXPECT_EQ(Select(RecvCase(in, &got), RecvCase(unused)), 0);
  EXPECT_EQ(got, std::nullopt);
  sent = true;
  EXPECT_EQ(Select(SendCase(out, 8, &sent), RecvCase(unused)), 0);
  EXPECT_FALSE(sent);
  // A signal that never closes is skipped.
  EXPECT_EQ(Select(DoneCase(DoneSignal::Never()), DefaultCase()), 1);
}

TEST(SelectTest, ChoosesUniformlyAmongReadyCases) {
  Chan<int> a(1), b(1), c(1);
  int hits[3] = {};
  constexpr int kRounds = 30000;
  for (int i = 0; i < kRounds; ++i) {
    a.TrySend(0);
    b.TrySend(0);
    c.TrySend(0);
    ++hits[Select(RecvCase(a), RecvCase(b), RecvCase(c))];
  }
  // Expected 10000 each with a standard deviation of about 82: 1500 off is far beyond chance.
  for (int h : hits) {
    EXPECT_GT(h, kRounds / 3 - 1500);
    EXPECT_LT(h, kRounds / 3 + 1500);
  }
}

// Two blocked selects on the two ends of a rendezvous channel must meet.
TEST(SelectTest, BlockedSelectsMeetOnARendezvous) {
  Chan<int> ch, never;
  DoneSignal stop;
  for (int round = 0; round < 200; ++round) {
    std::optional<int> got;
    int receiver_case = -1;
    Task receiver = Go([&] { receiver_case = Select(RecvCase(never), RecvCase(ch, &got)); });
    bool sent = false;
    EXPECT_EQ(Select(DoneCase(stop), SendCase(ch, round, &sent), RecvCase(never)), 1);
    receiver.Join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(receiver_case, 1);
    EXPECT_EQ(got, round);
  }
}

// A select waits on several channels at once; each value must go to exactly one select, however
// the senders race (a select completed by one channel must not take a value from another).
TEST(SelectTest, EachValueIsTakenByExactlyOneSelect) {
  constexpr int kPerSender = 3000, kReceivers = 4;
  for (size_t capacity : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    Chan<int> a(capacity), b(capacity);
    DoneSignal done;
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    WaitGroup receivers;
    receivers.Add(kReceivers);
    for (int r = 0; r < kReceivers; ++r) {
      Go([&] {
        for (;;) {
          std::optional<int> va, vb;
          int i = Select(RecvCase(a, &va), RecvCase(b, &vb), DoneCase(done));
          if (i == 2) break;
          const std::optional<int>& v = i == 0 ? va : vb;
          EXPECT_TRUE(v.has_value());
          EXPECT_FALSE(i == 0 ? vb.has_value() : va.has_value());
          sum += *v;
          ++count;
        }
        receivers.Done();
      });
    }
    Task sender_a = Go([&] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(a.Send(i));
    });
    Task sender_b = Go([&] {
      for (int i = kPerSender; i < 2 * kPerSender; ++i) {
        bool sent = false;
        // The sender selects too, so both ends of b are selects at times.
        EXPECT_EQ(Select(SendCase(b, i, &sent), DoneCase(done)), 0);
        EXPECT_TRUE(sent);
      }
    });
    sender_a.Join();
    sender_b.Join();
    // Every value was handed over (the sends returned); buffered ones are still to be taken.
    while (a.Len() + b.Len() > 0) std::this_thread::yield();
    done.Close();
    ASSERT_TRUE(receivers.WaitFor(kWatchdog));
    const long long n = 2 * kPerSender;
    EXPECT_EQ(count, n);
    EXPECT_EQ(sum, n * (n - 1) / 2);
  }
}

TEST(SelectTest, CloseWakesABlockedSelect) {
  Chan<int> a, b;
  DoneSignal stop;
  std::optional<int> got = 1;
  int taken = -1;
  Task t = Go([&] { taken = Select(RecvCase(a, &got), RecvCase(b), DoneCase(stop)); });
  std::this_thread::sleep_for(milliseconds(10));
  a.Close();
  t.Join();
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(got, std::nullopt);

  bool sent = true;
  t = Go([&] { taken = Select(SendCase(b, 1, &sent), DoneCase(stop)); });
  std::this_thread::sleep_for(milliseconds(10));
  b.Close();
  t.Join();
  EXPECT_EQ(taken, 0);
  EXPECT_FALSE(sent);
}

TEST(DoneSignalTest, CloseReleasesEveryWaiterOnce) {
  DoneSignal signal;
  DoneSignal copy = signal;  // the same signal
  EXPECT_TRUE(copy == signal);
  EXPECT_FALSE(signal.WaitFor(milliseconds(1)));
  std::atomic<int> woken{0};
  WaitGroup wg;
  wg.Add(16);
  for (int i = 0; i < 16; ++i) {
    Go([&, i] {
      if (i % 2) {
        signal.Wait();
      } else {
        Select(DoneCase(signal));
      }
      ++woken;
      wg.Done();
    });
  }
  copy.Close();
  copy.Close();
  ASSERT_TRUE(wg.WaitFor(kWatchdog));
  EXPECT_EQ(woken, 16);
  EXPECT_TRUE(signal.IsClosed());
  EXPECT_TRUE(signal.WaitFor(Duration::zero()));

  DoneSignal never = DoneSignal::Never();
  never.Close();  // does nothing
  EXPECT_FALSE(never.IsClosed());
  EXPECT_FALSE(never.WaitFor(milliseconds(1)));
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration::zero()));  // nothing to wait for
  std::atomic<int> finished{0};
  DoneSignal go;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    Go([&] {
      go.Wait();
      ++finished;
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitFor(milliseconds(5)));
  go.Close();
  wg.Wait();
  EXPECT_EQ(finished, 8);
}

TEST(WaitGroupDeathTest, NegativeCountEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "WaitGroup counter is negative");
}

TEST(OnceTest, RunsOnceAndOthersWaitForIt) {
  Once once;
  std::atomic<int> runs{0};
  int value = 0;  // written by the one run, read by all after Do
  std::atomic<int> seen{0};
  WaitGroup wg;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    Go([&] {
      once.Do([&] {
        std::this_thread::sleep_for(milliseconds(5));
        value = 42;
        ++runs;
      });
      if (value == 42) ++seen;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, 8);
  EXPECT_TRUE(once.Done());

  // A run that throws still counts.
  Once throwing;
  EXPECT_THROW(throwing.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  bool again = false;
  throwing.Do([&] { again = true; });
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace qev::base
