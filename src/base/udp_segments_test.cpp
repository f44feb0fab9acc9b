/*
 * Checks with a table of lengths, peers and limits how many datagrams SegmentRun puts in one send,
 * and that a CoalescedBuffer cuts a receive back into its datagrams. The buffer test plays the
 * system's part: it writes into room(), tells Fill the length and segment size, then calls Next
 * until nothing is left.
 */
#include "base/udp_segments.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qev::base {
namespace {

TEST(SegmentRunTest, SameSizedDatagramsToOnePeerWithAShorterLastOne) {
  // In the max_bytes row three datagrams make 3000 bytes and a fourth would make 4000, over 3500,
  // so the run is 3. A sum equal to the limit, 1000 + 1000 + 500 = 2500, still fits. The 700 after
  // two of 1350 is counted, then ends the run.
  struct Case {
    const char* name;
    std::vector<size_t> lens;
    std::vector<int> peers;  // empty: all to one peer
    size_t max_count, max_bytes, run;
  } cases[] = {
      {"none", {}, {}, 64, 60000, 0},
      {"one", {1350}, {}, 64, 60000, 1},
      {"all of one size", {1350, 1350, 1350}, {}, 64, 60000, 3},
      {"a shorter one ends the run", {1350, 1350, 700, 1350}, {}, 64, 60000, 3},
      {"a longer one is not in it", {700, 1350}, {}, 64, 60000, 1},
      {"another peer is not in it", {1350, 1350, 1350}, {0, 0, 1}, 64, 60000, 2},
      {"an empty one is not in it", {1350, 0}, {}, 64, 60000, 1},
      {"at most max_count", {100, 100, 100, 100}, {}, 3, 60000, 3},
      {"at most max_bytes", {1000, 1000, 1000, 1000}, {}, 64, 3500, 3},
      {"max_bytes exactly", {1000, 1000, 500}, {}, 64, 2500, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t run = SegmentRun(
        c.lens.size(), [&](size_t i) { return c.lens[i]; },
        [&](size_t i) { return c.peers.empty() || c.peers[i] == c.peers[0]; }, c.max_count,
        c.max_bytes);
    EXPECT_EQ(run, c.run);
  }
}

// A coalesced receive's datagrams, handed out over calls with little room each.
TEST(CoalescedBufferTest, HandsOutEachDatagramOnceInOrder) {
  CoalescedBuffer b(64);
  EXPECT_TRUE(b.empty());
  std::span<uint8_t> room = b.room();
  ASSERT_EQ(room.size(), 64u);
  // Each byte holds its own offset, so a datagram's first byte shows where it was cut.
  std::iota(room.begin(), room.begin() + 25, uint8_t{0});
  b.Fill(25, 10);  // 10, 10 and 5 bytes
  uint8_t out[10];
  size_t n = 0;
  std::vector<std::vector<uint8_t>> got;
  while (b.Next(out, &n)) got.emplace_back(out, out + n);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].front(), 0);
  EXPECT_EQ(got[1].front(), 10);
  EXPECT_EQ(got[2], (std::vector<uint8_t>{20, 21, 22, 23, 24}));
  EXPECT_TRUE(b.empty());

  // No size: one datagram. One longer than the room is dropped and the next follows.
  b.Fill(7, 0);
  ASSERT_TRUE(b.Next(out, &n));
  EXPECT_EQ(n, 7u);
  b.Fill(30, 12);
  ASSERT_TRUE(b.Next(std::span<uint8_t>(out, 6), &n));  // 12, 12 dropped; 6 fits
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(b.Next(out, &n));
}

}  // namespace
}  // namespace qev::base
