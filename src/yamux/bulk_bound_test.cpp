// The bound on what the connection holds of bulk: from the connection's delivery rate and least
// round trip, twice the product while the rate still grows, the gain once it has settled.
#include "yamux/bulk_bound.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRtt = 40ms;
constexpr uint64_t kRate = 25'000'000;        // bytes per second: 200 Mbit/s
constexpr uint64_t kBdp = kRate / 1000 * 40;  // 1 MB at 40 ms
const base::Time kStart = base::FromUnixNano(1'000'000'000'000);

base::TCPSendStats Stats(uint64_t rate, uint64_t held = 0, base::Duration rtt = kRtt,
                         base::Duration srtt = {}) {
  base::TCPSendStats s;
  s.delivery_rate = rate;
  s.min_rtt = rtt;
  s.rtt = srtt;
  s.in_flight = held;
  return s;
}

// Samples `rate` once a round trip for `rounds` rounds from `at`; returns the time after them.
base::Time Feed(BulkBound& b, uint64_t rate, int rounds, base::Time at, base::Duration srtt = {}) {
  for (int i = 0; i < rounds; ++i, at += std::max(kRtt, srtt)) {
    (void)b.Room(Stats(rate, 0, kRtt, srtt), at);
  }
  return at;
}

TEST(BulkBound, NoBoundWithoutStatistics) {
  BulkBound b;
  EXPECT_EQ(b.Room(std::nullopt, kStart), UINT64_MAX);
  // No round trip measured yet: nothing to bound by.
  EXPECT_EQ(b.Room(Stats(kRate, 0, base::Duration::zero()), kStart), UINT64_MAX);
}

TEST(BulkBound, RoomIsTheLimitLessWhatTheConnectionHolds) {
  BulkBound b;
  base::Time at = Feed(b, kRate, 10, kStart);
  const uint64_t limit = b.Limit();
  EXPECT_EQ(limit, static_cast<uint64_t>(1.25 * kBdp));
  base::TCPSendStats s = Stats(kRate, 300'000);
  s.unsent = 200'000;
  EXPECT_EQ(b.Room(s, at), limit - 500'000);
  EXPECT_EQ(b.Room(Stats(kRate, limit), at), 0u);
  EXPECT_EQ(b.Room(Stats(kRate, 2 * limit), at), 0u);
}

TEST(BulkBound, LimitFollowsTheRate) {
  struct Case {
    const char* what;
    BulkBound::Params params;
    uint64_t rate;
    int rounds;
    uint64_t limit;
  } cases[] = {
      {"twice the product while the rate is new", {}, kRate, 1, 2 * kBdp},
      {"the gain once it has not grown for three rounds",
       {},
       kRate,
       5,
       static_cast<uint64_t>(1.25 * kBdp)},
      {"another gain", {.gain = 1.5}, kRate, 5, static_cast<uint64_t>(1.5 * kBdp)},
      {"never below the floor", {}, 1000, 5, 64 * 1024},
      {"no rate yet: the floor", {}, 0, 1, 64 * 1024},
      {"never above the ceiling", {.ceiling = 512 * 1024}, kRate, 5, 512 * 1024},
  };
  for (const Case& c : cases) {
    BulkBound b(c.params);
    (void)Feed(b, c.rate, c.rounds, kStart);
    EXPECT_EQ(b.Limit(), c.limit) << c.what;
  }
}

TEST(BulkBound, GrowthOpensTheBoundAgain) {
  BulkBound b;
  base::Time at = Feed(b, kRate / 4, 6, kStart);
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(1.25 * kBdp / 4));
  // The path frees up: the rate doubles each round, and the bound is twice the product again.
  at = Feed(b, kRate / 2, 1, at);
  at = Feed(b, kRate, 1, at);
  EXPECT_EQ(b.Limit(), 2 * kBdp);
  (void)Feed(b, kRate, 4, at);
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(1.25 * kBdp));
}

TEST(BulkBound, ALowRoundDoesNotShrinkTheBoundButAnOldRateGoes) {
  BulkBound b;
  base::Time at = Feed(b, kRate, 6, kStart);
  const uint64_t settled = b.Limit();
  // Acknowledgements that came late in one round: the highest rate of the window still holds.
  at = Feed(b, kRate / 10, 1, at);
  EXPECT_EQ(b.Limit(), settled);
  // A window's worth of rounds of a lower rate, and the high one has left the window (the
  // count steers clear of a round that opens the bound).
  int rounds =
      static_cast<int>(std::max(BulkBound::kMinWindow, kRtt * BulkBound::kWindowRounds) / kRtt) + 2;
  if ((6 + rounds) % BulkBound::kProbeEvery == 0) ++rounds;
  at = Feed(b, kRate / 2, rounds, at);
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(1.25 * kBdp / 2));
  // A silence longer than the window: the next transfer starts afresh, with twice its product.
  (void)b.Room(Stats(kRate / 4), at + 10s);
  EXPECT_EQ(b.Limit(), 2 * kBdp / 4);
}

TEST(BulkBound, SettledItOpensOneRoundInEight) {
  BulkBound b;
  base::Time at = Feed(b, kRate, 5, kStart);
  int opened = 0;
  for (uint64_t i = 0; i < 2 * BulkBound::kProbeEvery; ++i) {
    at = Feed(b, kRate, 1, at);
    if (b.Limit() == 2 * kBdp) ++opened;
  }
  EXPECT_EQ(opened, 2);
}

TEST(BulkBound, AGrownRoundTripCountsLessWhatTheBoundLetsQueue) {
  // The least round trip is from an earlier, shorter path; the smoothed one is 100 ms now.
  BulkBound b;
  (void)Feed(b, kRate, 5, kStart, 100ms);
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(kRate / 10));  // 1.25 x rate x 100 ms / 1.25
  // A smoothed round trip under the least one does not shorten the product.
  BulkBound c;
  (void)Feed(c, kRate, 5, kStart, 20ms);
  EXPECT_EQ(c.Limit(), static_cast<uint64_t>(1.25 * kBdp));
}

TEST(BulkBound, HeldBulkIsLookedAtAgainAnEighthOfTheRoundTripLater) {
  struct Case {
    base::Duration rtt, wait;
  };
  for (const Case& c : {Case{40ms, 5ms}, Case{4ms, BulkBound::kMinHoldWait},
                        Case{200ms, BulkBound::kMaxHoldWait}}) {
    BulkBound b;
    (void)b.Room(Stats(kRate, 0, c.rtt), kStart);
    EXPECT_EQ(b.HoldWait(), c.wait) << c.rtt.count();
  }
  EXPECT_EQ(BulkBound().HoldWait(), BulkBound::kMinHoldWait) << "before any round trip";
}

}  // namespace
}  // namespace qev::yamux
