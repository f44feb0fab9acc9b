#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

using std::chrono::seconds;

// Generous watchdog for waits that must end; never a measure of speed.
using testutil::kWatchdog;

// Retries op until it succeeds, for steps that need another task to reach a blocking call first.
template <class F>
bool Eventually(F op) {
  const auto give_up = std::chrono::steady_clock::now() + kWatchdog;
  while (!op()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ChanTest, BufferedKeepsOrderAndDrainsBeforeClosed) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.Len(), 3u);

  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send(5));
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.Recv(), 1);
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), 2);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChanTest, TryOperationsOnRendezvousNeedAPartner) {
  Chan<int> ch;
  bool closed = true;
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);

  std::optional<int> got;
  Task receiver = Go([&] { got = ch.Recv(); });
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(7); }));
  receiver.Join();
  EXPECT_EQ(got, 7);

  Task sender = Go([&] { EXPECT_TRUE(ch.Send(8)); });
  std::optional<int> value;
  ASSERT_TRUE(Eventually([&] { return (value = ch.TryRecv()).has_value(); }));
  sender.Join();
  EXPECT_EQ(value, 8);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(5)));
  std::optional<std::unique_ptr<int>> v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

// Close must wake every task blocked on the channel: senders fail, receivers get nullopt, and
// values buffered before the close are still delivered.
TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  struct Case {
    size_t capacity;
    int senders;    // each blocks: the buffer is filled first
    int receivers;  // each blocks on an empty channel
  };
  for (const Case& c : {Case{0, 8, 0}, Case{2, 8, 0}, Case{0, 0, 8}, Case{4, 0, 8}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    Chan<int> ch(c.capacity);
    for (size_t i = 0; i < c.capacity && c.senders > 0; ++i) ASSERT_TRUE(ch.TrySend(100));
    std::atomic<int> failed_sends{0}, closed_recvs{0};
    WaitGroup wg;
    wg.Add(c.senders + c.receivers);
    for (int i = 0; i < c.senders; ++i) {
      Go([&, i] {
        if (!ch.Send(i)) ++failed_sends;
        wg.Done();
      });
    }
    for (int i = 0; i < c.receivers; ++i) {
      Go([&] {
        if (!ch.Recv()) ++closed_recvs;
        wg.Done();
      });
    }
    // Let them block; whether they have is not observable, and the outcome is the same either
    // way since a close is final.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.Close();
    ASSERT_TRUE(wg.WaitFor(kWatchdog));
    EXPECT_EQ(failed_sends, c.senders);
    EXPECT_EQ(closed_recvs, c.receivers);
    size_t drained = 0;
    while (ch.Recv()) ++drained;
    EXPECT_EQ(drained, c.senders > 0 ? c.capacity : 0);
  }
}

// Every value sent is received exactly once, whatever the interleaving.
TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  for (size_t capacity : {0, 1, 64}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    Chan<int> ch(capacity);
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    WaitGroup producers, consumers;
    producers.Add(kProducers);
    consumers.Add(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      Go([&, p] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.Send(p * kPerProducer + i));
        producers.Done();
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      Go([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
        consumers.Done();
      });
    }
    ASSERT_TRUE(producers.WaitFor(kWatchdog));
    ch.Close();
    ASSERT_TRUE(consumers.WaitFor(kWatchdog));
    const long long n = kProducers * kPerProducer;
    EXPECT_EQ(count, n);
    EXPECT_EQ(sum, n * (n - 1) / 2);
  }
}

}  // namespace
}  // namespace qev::base
