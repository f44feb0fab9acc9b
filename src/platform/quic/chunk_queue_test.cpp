#include "platform/quic/chunk_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace qev::platform::quic::internal {
namespace {

// Random appends, reads, drops and peeks against a plain deque; appended bytes must keep their
// address until dropped (the send path relies on it).
TEST(ChunkQueueTest, MatchesAPlainQueue) {
  std::mt19937 rng(7);
  ChunkQueue q;
  std::deque<uint8_t> ref;
  uint8_t next = 0;
  for (int step = 0; step < 3000; step++) {
    switch (rng() % 4) {
      case 0: {
        std::vector<uint8_t> data(rng() % 70000);
        for (auto& b : data) b = next++;
        q.Append(data);
        ref.insert(ref.end(), data.begin(), data.end());
        break;
      }
      case 1: {
        std::vector<uint8_t> out(rng() % 50000);
        size_t n = q.Read(out);
        ASSERT_EQ(n, std::min(out.size(), ref.size()));
        for (size_t i = 0; i < n; i++) ASSERT_EQ(out[i], ref[i]);
        ref.erase(ref.begin(), ref.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
      case 2: {
        size_t n = std::min<size_t>(rng() % 30000, ref.size());
        q.Drop(n);
        ref.erase(ref.begin(), ref.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
      case 3: {
        size_t from = ref.empty() ? 0 : rng() % ref.size();
        std::span<const uint8_t> views[4];
        size_t nv = q.Peek(from, views, 4);
        size_t pos = from;
        for (size_t i = 0; i < nv; i++) {
          for (uint8_t b : views[i]) ASSERT_EQ(b, ref[pos++]);
        }
        if (nv < 4) {
          ASSERT_EQ(pos, ref.size());
        }
        break;
      }
    }
    ASSERT_EQ(q.size(), ref.size());
  }
}

TEST(ChunkQueueTest, AppendedBytesStayInPlace) {
  ChunkQueue q;
  q.Append(std::vector<uint8_t>(10000, 1));
  std::span<const uint8_t> before[1];
  ASSERT_EQ(q.Peek(9000, before, 1), 1u);
  q.Append(std::vector<uint8_t>(300000, 2));
  q.Drop(5000);
  std::span<const uint8_t> after[1];
  ASSERT_EQ(q.Peek(4000, after, 1), 1u);
  EXPECT_EQ(after[0].data(), before[0].data());
}

}  // namespace
}  // namespace qev::platform::quic::internal
