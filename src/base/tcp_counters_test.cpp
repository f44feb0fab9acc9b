// The send statistics of a stack that reports only running counters (the Windows probe's
// arithmetic), on scripted samples.
#include "base/tcp_counters.h"

#include <gtest/gtest.h>

#include <vector>

namespace qev::base {
namespace {

using namespace std::chrono_literals;

TEST(TCPCounterStats, UnsentAndDeliveryRateFromTheCounters) {
  // One sample: the time since the previous one and the counters; what the stats must say.
  struct Sample {
    Duration after;
    uint64_t handed, out;
    uint32_t retrans, in_flight;
    uint64_t unsent, rate;
  };
  constexpr uint32_t kWrapSoon = 0xFFFFF000u;  // 4 KiB before the retransmit counter wraps
  constexpr uint64_t kOut = 5'000'000'000;
  struct Case {
    const char* what;
    std::vector<Sample> samples;
  } cases[] = {
      // No rate before a span; bytes sent again are not sent twice; a write counted after the
      // stack sent it leaves nothing unsent.
      {"unsent is what was handed less what was sent",
       {{0ms, 100'000, 60'000, 0, 20'000, 40'000, 0},
        {0ms, 100'000, 70'000, 10'000, 20'000, 40'000, 0},
        {0ms, 50'000, 70'000, 10'000, 0, 0, 0}}},
      {"the rate of a span of a round trip, kept over a shorter one",
       {{0ms, 0, 0, 0, 0, 0, 0},
        {40ms, 2'000'000, 1'500'000, 0, 500'000, 500'000, 25'000'000},
        {10ms, 2'000'000, 1'600'000, 0, 500'000, 400'000, 25'000'000},
        {30ms, 2'000'000, 2'000'000, 0, 0, 0, 25'000'000}}},
      {"the 32-bit retransmit counter wraps",
       {{0ms, kOut - kWrapSoon + 1'000'000, kOut, kWrapSoon, 0, 1'000'000, 0},
        {40ms, kOut - kWrapSoon + 1'000'000, kOut + 8192, 0x1000, 0, 1'000'000, 0}}},
      {"after an idle spell no rate of the spell; the next span measures again",
       {{0ms, 0, 0, 0, 0, 0, 0},
        {40ms, 1'000'000, 1'000'000, 0, 0, 0, 25'000'000},
        {5s, 1'100'000, 1'100'000, 0, 0, 0, 25'000'000},
        {40ms, 1'500'000, 1'500'000, 0, 0, 0, 10'000'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCPCounterStats stats;
    auto at = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    for (const Sample& s : c.samples) {
      at += s.after;
      TCPCounters counters;
      counters.handed = s.handed;
      counters.bytes_out = s.out;
      counters.bytes_retrans = s.retrans;
      counters.bytes_in_flight = s.in_flight;
      counters.rtt = 50ms;
      counters.min_rtt = 40ms;
      const TCPSendStats got = stats.Update(counters, at);
      EXPECT_EQ(got.unsent, s.unsent);
      EXPECT_EQ(got.in_flight, s.in_flight);
      EXPECT_EQ(got.delivery_rate, s.rate);
      EXPECT_EQ(got.min_rtt, 40ms);
      EXPECT_EQ(got.rtt, 50ms);
    }
  }
}

}  // namespace
}  // namespace qev::base
