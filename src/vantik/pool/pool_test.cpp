/*
 * Tests the byte-buffer and Snappy pools through their public functions, recognising reuse by data
 * pointers and leftover contents. The pools outlive each test, and their free lists are last in,
 * first out, so what a test has just put back is what its next matching Get receives. The Snappy
 * tests rely on this to hand a used object a second stream. The last test has no expectations: it
 * only runs the shared pools from eight threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto/testutil.h"
#include "platform/snappy/format.h"
#include "vantik/pool/buf.h"
#include "vantik/pool/snappy.h"

namespace qev::vantik::pool {
namespace {

using base::crypto::testutil::RecordingWriter;

// Each test below uses a class of its own, since the class pools are shared by the process.

TEST(BufClass, Bounds) {
  // Each class bound is paired with the length just below it, so a comparison that is off by one
  // shows up.
  const std::pair<size_t, int> cases[] = {
      {0, 5},    {1023, 5}, {1024, 4},  {2047, 4},  {2048, 3},
      {5119, 3}, {5120, 2}, {16383, 2}, {16384, 1}, {1 << 20, 1},
  };
  for (auto [n, want] : cases) EXPECT_EQ(BufClass(n), want) << n;
}

TEST(GetBuf, ReusesALargerBufferOfTheClassWithItsContents) {
  std::vector<uint8_t> big(32768, 0xAB);
  const uint8_t* data = big.data();
  PutBuf(std::move(big));
  // 32768 and 16384 are both class 1, so the stored buffer serves the shorter length and keeps its
  // capacity.
  std::vector<uint8_t> got = GetBuf(16384);
  EXPECT_EQ(got.data(), data);
  EXPECT_EQ(got.size(), 16384u);
  EXPECT_EQ(got.capacity(), 32768u);
  EXPECT_EQ(got[100], 0xAB) << "pools never clear buffers";
}

TEST(GetBuf, DropsAPooledBufferTooSmallForTheLength) {
  PutBuf(std::vector<uint8_t>(1024, 0xCD));
  // 1500 is class 4 like 1024, so the pooled buffer is taken out, found too small and freed.
  std::vector<uint8_t> got = GetBuf(1500);
  EXPECT_EQ(got.size(), 1500u);
  EXPECT_EQ(got[0], 0) << "a new buffer is zeroed";
  std::vector<uint8_t> next = GetBuf(1024);
  EXPECT_EQ(next[0], 0) << "the small buffer was dropped, not given back";
}

TEST(PutBuf, ChoosesTheClassByCapacity) {
  std::vector<uint8_t> empty;
  // By its length of 0 this vector would go to class 5; only its capacity puts it in class 3.
  empty.reserve(2048);
  const uint8_t* data = empty.data();
  PutBuf(std::move(empty));
  std::vector<uint8_t> got = GetBuf(2048);
  EXPECT_EQ(got.data(), data) << "length 0, capacity 2048 went to class 3";

  std::vector<uint8_t> below(1023);
  data = below.data();
  PutBuf(std::move(below));
  std::vector<uint8_t> zero = GetBuf(0);
  EXPECT_TRUE(zero.empty());
  EXPECT_EQ(zero.data(), data) << "capacity 1023 went to class 5, which serves length 0";
}

TEST(Buffer, FixedSize) {
  std::shared_ptr<Buffer> pool = NewBuffer(32768);
  std::vector<uint8_t> a = pool->Get();
  EXPECT_EQ(a.size(), 32768u);
  const uint8_t* data = a.data();
  pool->Put(std::move(a));
  pool->Put(std::vector<uint8_t>(100));  // another size: dropped
  std::vector<uint8_t> b = pool->Get();
  EXPECT_EQ(b.data(), data);
  // The pool is empty while b is held, so this buffer is a new one.
  EXPECT_EQ(pool->Get().size(), 32768u);
}

TEST(SnappyPool, ReusedWriterStartsItsStreamWithTheIdentifier) {
  RecordingWriter first, second;
  auto w = GetSnappyWriter(&first);
  (void)w->Write(base::AsBytes("one"));  // the reader checks what arrives
  PutSnappyWriter(std::move(w));
  auto again = GetSnappyWriter(&second);
  (void)again->Write(base::AsBytes("two"));  // the reader checks what arrives
  // Must stop the test on short output, since the comparison reads the whole 10-byte identifier
  // from it.
  ASSERT_GE(second.data.size(), 10u);
  EXPECT_TRUE(std::equal(std::begin(platform::snappy::kStreamIdentifier),
                         std::end(platform::snappy::kStreamIdentifier), second.data.begin()));
  PutSnappyWriter(std::move(again));
}

TEST(SnappyPool, ReusedReaderForgetsTheOldStream) {
  RecordingWriter framed;
  auto w = GetSnappyWriter(&framed);
  (void)w->Write(base::AsBytes("fresh"));  // the reader checks what arrives
  PutSnappyWriter(std::move(w));

  base::crypto::testutil::ScriptedReader broken, good;
  broken.Data(base::AsBytes("not a stream"));
  auto r = GetSnappyReader(&broken);
  uint8_t buf[16];
  EXPECT_TRUE(r->Read(buf).err);
  // Goes back with a failed read behind it, so the next Get has to clear that state.
  PutSnappyReader(std::move(r));
  good.Data(framed.data);
  auto again = GetSnappyReader(&good);
  base::IoResult res = again->Read(buf);
  ASSERT_FALSE(res.err) << "the old stream's error is gone";
  EXPECT_EQ(base::AsString(std::span(buf, res.n)), "fresh");
  PutSnappyReader(std::move(again));
}

TEST(Pools, SafeFromManyTasks) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // Lengths are at least 100, so b[0] exists, and they reach all five classes: for t = 0, i
        // = 1 asks for 1077 (class 4) and i = 17 for 16709 (class 1).
        std::vector<uint8_t> b = GetBuf(100 + (i * 977 + t) % 20000);
        b[0] = static_cast<uint8_t>(t);
        PutBuf(std::move(b));
        RecordingWriter out;
        auto w = GetSnappyWriter(&out);
        PutSnappyWriter(std::move(w));
      }
    });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace qev::vantik::pool
