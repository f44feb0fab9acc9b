#include "yamux/bulk_bound.h"

#include <algorithm>
#include <cmath>

namespace qev::yamux {

void BulkBound::Observe(uint64_t rate, base::Duration min_rtt, base::Time now) {
  const base::Duration half = std::max(kMinWindow, min_rtt * kWindowRounds) / 2;
  if (base::IsZero(half_start_) || now - half_start_ >= 2 * half) {
    // The first sample, or one after a silence longer than the window: nothing older counts,
    // and the transfer starts as a new one.
    max_prev_ = 0;
    max_now_ = 0;
    half_start_ = now;
    round_start_ = {};
  } else if (now - half_start_ >= half) {
    max_prev_ = max_now_;
    max_now_ = 0;
    half_start_ = now;
  }
  max_now_ = std::max(max_now_, rate);

  const uint64_t estimate = std::max(max_now_, max_prev_);
  if (base::IsZero(round_start_)) {
    round_start_ = now;
    grown_from_ = estimate;
    rounds_flat_ = 0;
    return;
  }
  if (now - round_start_ < std::max(min_rtt, kMinRound)) return;
  round_start_ = now;
  if (static_cast<double>(estimate) >= kGrowth * static_cast<double>(grown_from_) &&
      estimate > grown_from_) {
    grown_from_ = estimate;
    rounds_flat_ = 0;
  } else {
    if (rounds_flat_ < kRoundsToSettle) ++rounds_flat_;
    // Growth counts from where the estimate is, also when it has come down.
    grown_from_ = std::min(grown_from_, estimate);
  }
}

uint64_t BulkBound::Room(const std::optional<base::TCPSendStats>& stats, base::Time now) {
  if (!stats || stats->min_rtt <= base::Duration::zero()) return UINT64_MAX;
  Observe(stats->delivery_rate, stats->min_rtt, now);
  const double gain = rounds_flat_ < kRoundsToSettle ? kGrowingGain : params_.gain;
  const double bdp = static_cast<double>(std::max(max_now_, max_prev_)) *
                     std::chrono::duration<double>(stats->min_rtt).count();
  const double bound = std::clamp(gain * bdp, static_cast<double>(params_.floor),
                                  static_cast<double>(params_.ceiling));
  limit_ = static_cast<uint64_t>(std::llround(bound));
  const uint64_t held = stats->unsent + stats->in_flight;
  return held < limit_ ? limit_ - held : 0;
}

}  // namespace qev::yamux
