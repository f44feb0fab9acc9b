#include "platform/kcp/fec.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/kcp/fec_format.h"
#include "platform/kcp/reed_solomon.h"
#include "platform/kcp/segment.h"
#include "platform/kcp/test_link.h"

namespace qev::platform::kcp {
namespace {

using testing::Pattern;

TEST(ReedSolomonTest, RebuildsDataFromAnyTenOfThirteenShards) {
  const ReedSolomon& rs = *DefaultCode();
  const std::vector<uint8_t>& m = rs.Matrix();
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) ASSERT_EQ(m[r * 10 + c], r == c ? 1 : 0) << r << "," << c;
  }
  const size_t len = 77;
  std::vector<std::vector<uint8_t>> shards(13);
  for (int i = 0; i < 13; ++i) shards[i] = i < 10 ? Pattern(len, i) : std::vector<uint8_t>(len);
  std::vector<uint8_t*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());
  rs.Encode(ptrs.data(), ptrs.data() + 10, len);

  // Every pattern of up to three lost shards.
  int patterns = 0;
  for (int a = -1; a < 13; ++a) {
    for (int b = a + 1; b < 13; ++b) {
      for (int c = b + 1; c <= 13; ++c) {
        auto copy = shards;
        bool present[13];
        std::fill(present, present + 13, true);
        for (int lost : {a, b, c}) {
          if (lost < 0 || lost == 13) continue;
          present[lost] = false;
          std::fill(copy[lost].begin(), copy[lost].end(), 0xee);
        }
        std::vector<uint8_t*> cp;
        for (auto& s : copy) cp.push_back(s.data());
        ASSERT_TRUE(rs.ReconstructData(cp.data(), present, len));
        for (int i = 0; i < 10; ++i) ASSERT_EQ(copy[i], shards[i]) << a << " " << b << " " << c;
        patterns++;
      }
    }
  }
  EXPECT_GT(patterns, 300);
  bool four_lost[13] = {false, false, false, false, true, true, true,
                        true,  true,  true,  true,  true, true};
  EXPECT_FALSE(rs.ReconstructData(ptrs.data(), four_lost, len));
}

// One group of packets as the encoder emits them: data packets with KCP payloads of various
// lengths, then the parity packets.
std::vector<std::vector<uint8_t>> EncodeGroup(FecEncoder& enc, uint32_t seed) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kDataShards; ++i) {
    std::vector<uint8_t> p(kFecHeaderSizePlus2);
    auto payload = Pattern(30 + (seed * 7 + i * 131) % 1300, seed * 100 + i);
    p.insert(p.end(), payload.begin(), payload.end());
    auto parity = enc.Encode(p);
    packets.push_back(p);
    EXPECT_EQ(parity.size(), i + 1 == kDataShards ? size_t{kParityShards} : 0u);
    for (auto s : parity) packets.emplace_back(s.begin(), s.end());
  }
  return packets;
}

TEST(FecTest, EncoderWritesHeadersAndPaddedParity) {
  FecEncoder enc(DefaultCode());
  for (uint32_t group = 0; group < 2; ++group) {
    auto packets = EncodeGroup(enc, group);
    ASSERT_EQ(packets.size(), 13u);
    size_t longest = 0;
    for (int i = 0; i < 13; ++i) {
      auto p = ParseFecPacket(packets[i]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->seqid, group * 13 + i);
      EXPECT_EQ(p->type, i < 10 ? kTypeData : kTypeParity);
      if (i < 10) {
        EXPECT_EQ(GetU16(packets[i].data() + 6), packets[i].size() - 6);
        EXPECT_EQ(p->kcp.size(), packets[i].size() - 8);
        longest = std::max(longest, packets[i].size());
      } else {
        EXPECT_EQ(packets[i].size(), longest);
      }
    }
  }
}

TEST(FecTest, DecoderRebuildsLostDataPackets) {
  struct Case {
    const char* name;
    std::set<int> lost;
    std::vector<int> order;  // arrival order; empty means in sequence
    std::vector<int> want;   // data packets rebuilt, in order
  };
  const Case cases[] = {
      {"nothing lost", {}, {}, {}},
      {"parity lost only", {10, 11, 12}, {}, {}},
      {"first data packet", {0}, {}, {0}},
      // Reordered, parity first: the group is rebuilt as soon as any ten shards are in.
      {"reordered", {9}, {12, 11, 10, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 9}},
      {"three data packets", {1, 5, 9}, {}, {1, 5, 9}},
      {"data and parity", {2, 11}, {}, {2}},
      {"four lost: beyond repair", {0, 1, 2, 3}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FecEncoder enc(DefaultCode());
    FecDecoder dec(DefaultCode());
    auto packets = EncodeGroup(enc, 3);
    std::vector<int> order = c.order;
    if (order.empty()) {
      for (int i = 0; i < 13; ++i) order.push_back(i);
    }
    std::vector<std::vector<uint8_t>> rebuilt;
    for (int i : order) {
      if (c.lost.count(i)) continue;
      for (auto r : dec.Decode(packets[i], 0)) rebuilt.emplace_back(r.begin(), r.end());
    }
    ASSERT_EQ(rebuilt.size(), c.want.size());
    for (size_t k = 0; k < c.want.size(); ++k) {
      auto p = ParseFecPacket(packets[c.want[k]]);
      EXPECT_TRUE(std::equal(rebuilt[k].begin(), rebuilt[k].end(), p->kcp.begin(), p->kcp.end()));
    }
    EXPECT_EQ(dec.Recovered(), c.want.size());
  }
}

TEST(FecTest, DecoderIgnoresRepeatsStragglersAndJunk) {
  FecEncoder enc(DefaultCode());
  FecDecoder dec(DefaultCode());
  auto packets = EncodeGroup(enc, 4);
  // Junk first: short, of an unknown type, of a type that does not fit its id.
  std::vector<uint8_t> short_packet(6, 0);
  std::vector<uint8_t> unknown = packets[0];
  PutU16(unknown.data() + 4, 0x51);
  std::vector<uint8_t> mistyped = packets[0];
  PutU16(mistyped.data() + 4, kTypeParity);
  for (auto* junk : {&short_packet, &unknown, &mistyped}) EXPECT_TRUE(dec.Decode(*junk, 0).empty());

  // Packet 0 lost, packet 1 delivered three times: the repeats must not count as shards.
  for (int i = 1; i < 10; ++i) {
    for (int n = 0; n < (i == 1 ? 3 : 1); ++n) EXPECT_TRUE(dec.Decode(packets[i], 0).empty());
  }
  EXPECT_EQ(dec.Decode(packets[10], 0).size(), 1u);
  // The group is done: its late parity and data rebuild nothing more.
  for (int i : {11, 12, 0}) EXPECT_TRUE(dec.Decode(packets[i], 0).empty());
  EXPECT_EQ(dec.Recovered(), 1u);
}

TEST(FecTest, IncompleteGroupsAreDroppedWhenOldOrTooMany) {
  FecEncoder enc(DefaultCode());
  FecDecoder dec(DefaultCode());
  std::vector<std::vector<std::vector<uint8_t>>> groups;
  for (int g = 0; g < 4; ++g) groups.push_back(EncodeGroup(enc, g));
  // Group 0 gets nine shards, then three newer groups start: group 0 is given up.
  for (int i = 0; i < 9; ++i) dec.Decode(groups[0][i], 0);
  for (int g = 1; g < 4; ++g) dec.Decode(groups[g][0], 0);
  EXPECT_TRUE(dec.Decode(groups[0][10], 0).empty());
  // Group 1 gets nine more shards after the time-out: its early shard has expired, so a tenth
  // is needed and both packet 0 and packet 1 are rebuilt.
  const uint32_t late = FecDecoder::kExpireMs + 1;
  for (int i = 2; i < 10; ++i) dec.Decode(groups[1][i], late);
  EXPECT_TRUE(dec.Decode(groups[1][10], late).empty());
  EXPECT_EQ(dec.Decode(groups[1][11], late).size(), 2u);
}

}  // namespace
}  // namespace qev::platform::kcp
