// The bound on what the connection holds of bulk: from the connection's delivery rate and least
// round trip, twice the product while the rate still grows, the gain once it has settled.
#include "yamux/bulk_bound.h"
#include "yamux/link_model.h"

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
  at = Feed(b, kRate / 2, rounds, at);
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(1.25 * kBdp / 2));
  // A silence longer than the window: the next transfer starts afresh, with twice its product.
  (void)b.Room(Stats(kRate / 4), at + 10s);
  EXPECT_EQ(b.Limit(), 2 * kBdp / 4);
}

TEST(BulkBound, AQueueThatStandsWhileItDrainsIsThePathsRoundTrip) {
  // The least round trip is from an earlier, shorter path; the smoothed one is 100 ms now and
  // stays so however little the connection holds.
  BulkBound b;
  base::Time at = Feed(b, kRate, 4, kStart, 100ms);  // settled, with a window of round trips
  ASSERT_TRUE(b.Draining());
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(0.5 * kBdp));
  // Two smoothed round trips on, the queue still stands.
  at = Feed(b, kRate, 1, at, 100ms);
  EXPECT_TRUE(b.Draining());
  at = Feed(b, kRate, 1, at, 100ms);
  EXPECT_FALSE(b.Draining());
  EXPECT_EQ(b.PathRtt(), 100ms);
  EXPECT_EQ(b.Limit(), static_cast<uint64_t>(1.25 * kRate / 10));
  // A smoothed round trip under the least one does not shorten the product.
  BulkBound c;
  (void)Feed(c, kRate, 5, kStart, 20ms);
  EXPECT_EQ(c.Limit(), static_cast<uint64_t>(1.25 * kBdp));
  // One up to the slack longer (a busy host's late acknowledgements) lengthens it.
  for (const base::Duration srtt :
       {kRtt + BulkBound::kQueueSlack, kRtt + 3 * BulkBound::kQueueSlack}) {
    BulkBound d;
    (void)Feed(d, kRate, 5, kStart, srtt);
    EXPECT_EQ(d.Limit(), static_cast<uint64_t>(1.25 * kRate / 1000 * 42)) << srtt.count();
  }
}

// A connection over a modelled link, sending whatever the bound lets it, that meets a standing
// queue once the bound has settled; what stands in the queue once the bound has had its time.
TEST(BulkBound, AStandingQueueDrainsAndTheRateStays) {
  using testing::LinkModel;
  struct Case {
    const char* what;
    double rate;
    base::Duration rtt;
    base::Duration earlier_min_rtt;
    base::Duration queue;  // put in front of the link
    base::Duration cross;  // how long cross traffic keeps it standing (zero: ours)
    // On average in the last seconds: what the bound lets queue (a quarter of the product of
    // the round trip and the slack, then the slack), and a little.
    base::Duration most_queued;
  } cases[] = {
      {"a queue of ours", 25e6, 40ms, {}, 50ms, {}, 13ms},
      {"a deep one of ours on a slow link", 6.25e6, 40ms, {}, 100ms, {}, 13ms},
      {"cross traffic's, which leaves", 25e6, 40ms, {}, 50ms, 3s, 13ms},
      {"a path that grew holds a queue of the bound's alone", 25e6, 100ms, 40ms, {}, {}, 30ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkModel link({.rate = c.rate, .rtt = c.rtt, .earlier_min_rtt = c.earlier_min_rtt});
    BulkBound bound;
    testing::DriveBound(link, bound, 2s, 0, [](base::Duration) {});
    const auto standing =
        static_cast<uint64_t>(c.rate * std::chrono::duration<double>(c.queue).count());
    if (c.cross > base::Duration::zero()) {
      link.SendCross(standing);
      testing::DriveBound(link, bound, c.cross, 0.5, [](base::Duration) {});
    } else {
      link.Send(standing);  // beyond the bound: a burst of urgent frames, say
    }
    constexpr base::Duration kRun = 16s, kMeasured = 4s;
    const uint64_t delivered_before_run = link.Delivered();
    uint64_t delivered_before = 0;
    double queued_sum = 0;  // seconds of queue, summed over the measured steps
    int steps = 0;
    testing::DriveBound(link, bound, kRun, 0, [&](base::Duration at) {
      if (at < kRun - kMeasured) {
        delivered_before = link.Delivered();
        return;
      }
      queued_sum += std::chrono::duration<double>(link.QueueDelay()).count();
      ++steps;
    });
    ASSERT_GT(link.Delivered(), delivered_before_run);
    const base::Duration mean_queued = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(queued_sum / steps));
    EXPECT_LE(mean_queued, c.most_queued);
    const double rate = static_cast<double>(link.Delivered() - delivered_before) /
                        std::chrono::duration<double>(kMeasured).count();
    EXPECT_GE(rate, 0.9 * c.rate);
  }
}

// On a fast path (loopback, a LAN) the product is less than the connection drains while the
// send task waits to look again: the bound is two waits' worth of the rate.
TEST(BulkBound, AFastPathHoldsTwoHoldWaitsOfItsRate) {
  constexpr uint64_t kFast = 1'000'000'000;  // bytes per second
  BulkBound b;
  base::Time at = kStart;
  for (int i = 0; i < 10; ++i, at += BulkBound::kMinRound) (void)b.Room(Stats(kFast, 0, 100us), at);
  ASSERT_EQ(b.HoldWait(), BulkBound::kMinHoldWait);
  EXPECT_EQ(b.Limit(), 2 * kFast / 1000);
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
