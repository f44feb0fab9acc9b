/*
 * Drives the limiter mostly on a fake clock, so waits are exact and take no real time. A blocking
 * call runs on its own thread, while the test waits until that thread has a timer pending, checks
 * what has moved so far, and then advances the clock. Advancing before the timer exists would
 * leave the thread waiting from the later time.
 */
#include "pkg/util/limit/limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto/testutil.h"
#include "base/signal.h"

namespace qev::util::limit {
namespace {

using namespace std::chrono_literals;
using base::crypto::testutil::RecordingWriter;
using base::crypto::testutil::ScriptedReader;

// 3000 bytes go out as 1024, 1024 and 952. The first is covered by the full bucket, the second
// waits 1 s and the third 952/1024 s, about 929.7 ms.
TEST(Writer, CutsWritesIntoBurstSizedChunksPaidFirst) {
  base::FakeClock clock;
  auto lim = std::make_shared<Limiter>(1024, 1024, &clock);
  auto out = std::make_shared<RecordingWriter>();
  auto w = NewWriter(out, lim);
  base::IoResult result;
  base::DoneSignal done;
  std::thread t([&] {
    result = w->Write(std::vector<uint8_t>(3000, 7));
    done.Close();
  });
  // The full bucket pays for the first chunk; each later one waits for its refill.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(out->writes, (std::vector<size_t>{1024}));
  clock.Advance(1s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(out->writes, (std::vector<size_t>{1024, 1024}));
  clock.Advance(900ms);
  EXPECT_FALSE(done.IsClosed()) << "952 tokens take 930 ms to refill";
  // Makes 931 ms in all, just past the time the last chunk needs.
  clock.Advance(31ms);
  ASSERT_TRUE(done.WaitFor(30s));
  t.join();
  EXPECT_EQ(out->writes, (std::vector<size_t>{1024, 1024, 952}));
  EXPECT_EQ(result.n, 3000u);
  EXPECT_FALSE(result.err);
}

TEST(Reader, HandsOutAtMostTheBurstAndPaysAfterwards) {
  base::FakeClock clock;
  auto lim = std::make_shared<Limiter>(1024, 1024, &clock);
  auto in = std::make_shared<ScriptedReader>();
  in->Data(std::vector<uint8_t>(5000, 1)).Data("end");
  auto r = NewReader(in, lim);
  std::vector<uint8_t> buf(4096);
  // The buffer has room for 4096 bytes, but the call is cut to the burst of 1024 and empties the
  // bucket.
  base::IoResult first = r->Read(buf);
  EXPECT_EQ(first.n, 1024u) << "no wait: the bucket was full";
  base::DoneSignal done;
  std::thread t([&] {
    (void)r->Read(buf);  // the test checks what follows
    done.Close();
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(in->consumed, 2048u) << "the second read took its bytes before paying";
  clock.Advance(1s);
  ASSERT_TRUE(done.WaitFor(30s));
  t.join();
}

TEST(Reader, DataWithAnErrorIsNotPaidFor) {
  base::FakeClock clock;
  auto lim = std::make_shared<Limiter>(10, 10, &clock);
  struct DataWithEof : base::Reader {
    base::IoResult Read(std::span<uint8_t> buf) override {
      buf[0] = 'x';
      return {1, base::kEOF};
    }
  };
  // Success is an empty error, hence the false. The full bucket covers all 10 tokens, so this does
  // not block.
  ASSERT_FALSE(lim->WaitN(10));  // the bucket is empty now
  Reader r(std::make_shared<DataWithEof>(), lim);
  uint8_t buf[8];
  base::IoResult got = r.Read(buf);  // would block for ever on the fake clock if it paid
  EXPECT_EQ(got.n, 1u);
  EXPECT_EQ(got.err, base::kEOF);
}

// Empty calls succeed even with a burst of 0, while others fail before the stream is touched, so
// no input is consumed and lost.
TEST(Limit, NonPositiveBurst) {
  auto zero = std::make_shared<Limiter>(0, 0);
  auto out = std::make_shared<RecordingWriter>();
  auto in = std::make_shared<ScriptedReader>();
  in->Data("abc");
  Writer w(out, zero);
  Reader r(in, zero);
  uint8_t buf[4];
  EXPECT_FALSE(w.Write({}).err) << "an empty write asks the limiter nothing";
  EXPECT_FALSE(r.Read(std::span<uint8_t>()).err);
  EXPECT_EQ(w.Write(base::AsBytes("a")).err.Text(), "invalid limiter burst: 0");
  EXPECT_EQ(r.Read(buf).err.Text(), "invalid limiter burst: 0");
  EXPECT_EQ(in->consumed, 0u);
  EXPECT_TRUE(out->writes.empty());
}

TEST(Writer, ErrorsStopTheWrite) {
  auto lim = NewBandwidthLimiter(4);
  auto out = std::make_shared<RecordingWriter>();
  // The destination takes one byte less than offered and reports no error: of the first chunk
  // "abcd" it accepts 3. The writer must turn that into an error and not try "efgh".
  out->hook = [](std::span<const uint8_t> in, std::vector<uint8_t>&) -> base::IoResult {
    return {in.size() - 1, {}};
  };
  base::IoResult r = Writer(out, lim).Write(base::AsBytes("abcdefgh"));
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err, base::kErrShortWrite) << "bytes the destination did not take are not lost";
  EXPECT_EQ(out->writes.size(), 1u);
  EXPECT_TRUE(lim->WaitN(5)) << "more than the burst";
}

// Two connections sharing one limiter of 64 KiB/s move 64 KiB per second between them.
TEST(Limiter, RateBoundsTheSumOfAllUsers) {
  base::FakeClock clock;
  auto lim = NewBandwidthLimiter(64 << 10, &clock);
  std::atomic<int64_t> moved{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 2; ++i) {
    users.emplace_back([&] {
      auto sink = std::make_shared<RecordingWriter>();
      sink->hook = [&](std::span<const uint8_t> in, std::vector<uint8_t>&) -> base::IoResult {
        moved += static_cast<int64_t>(in.size());
        return {in.size(), {}};
      };
      Writer w(sink, lim);
      std::vector<uint8_t> chunk(16 << 10);
      while (!stop) (void)w.Write(chunk);  // the reader checks what arrives
    });
  }
  // Both users must be waiting before each step, so that all writes already paid for are counted.
  // Ten steps of 100 ms add up to one second of refill.
  for (int s = 0; s < 10; ++s) {
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    clock.Advance(100ms);
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  // The initial burst plus one second of refill, give or take the chunks still waiting.
  EXPECT_GE(moved.load(), (64 << 10) + (64 << 10) - (32 << 10));
  // At most 128 KiB can have been paid for. The lower bound allows for two chunks of 16 KiB, one
  // per user, not yet written.
  EXPECT_LE(moved.load(), (64 << 10) + (64 << 10));
  // Set before the clock moves on, so a woken user finishes its write, sees the flag and leaves
  // instead of queuing again; the joins depend on that.
  stop = true;
  while (clock.PendingTimers() > 0) clock.Advance(1s);
  for (auto& t : users) t.join();
}

}  // namespace
}  // namespace qev::util::limit
