#include "yamux/bulk_bound.h"

#include <algorithm>
#include <cmath>

namespace qev::yamux {

void BulkBound::Window::Update(uint64_t value, base::Time now, base::Duration span) {
  const base::Duration half = span / 2;
  if (base::IsZero(half_start_) || now - half_start_ >= span) {
    prev_ = value;
    now_ = value;
    half_start_ = now;
    return;
  }
  if (now - half_start_ >= half) {
    prev_ = now_;
    now_ = value;
    half_start_ = now;
    return;
  }
  now_ = max_ ? std::max(now_, value) : std::min(now_, value);
}

uint64_t BulkBound::Window::Get() const {
  return max_ ? std::max(now_, prev_) : std::min(now_, prev_);
}

void BulkBound::Observe(const base::TCPSendStats& stats, base::Time now) {
  if (!base::IsZero(last_) && now - last_ >= std::max(kMinWindow, rtt_ * kWindowRounds)) {
    // A silence longer than the window: the transfer that follows starts as a new one.
    rate_ = Window(true);
    srtt_ = Window(false);
    round_start_ = {};
  }
  last_ = now;
  // The round trip a transfer sees without a queue: the least one measured, or, when the path's
  // round trip has grown since, the least smoothed one of the window, less what the bound itself
  // lets queue.
  const auto us = [](base::Duration d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  const base::Duration window = std::max(kMinWindow, rtt_ * kWindowRounds);
  srtt_.Update(us(stats.rtt > base::Duration::zero() ? stats.rtt : stats.min_rtt), now, window);
  const base::Duration unqueued = std::chrono::microseconds(
      static_cast<int64_t>(static_cast<double>(srtt_.Get()) / params_.gain));
  rtt_ = std::max(stats.min_rtt, unqueued);
  rate_.Update(stats.delivery_rate, now, window);

  const uint64_t estimate = rate_.Get();
  if (base::IsZero(round_start_)) {
    round_start_ = now;
    grown_from_ = estimate;
    rounds_flat_ = 0;
    rounds_ = 0;
    return;
  }
  if (now - round_start_ < std::max(rtt_, kMinRound)) return;
  round_start_ = now;
  ++rounds_;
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

std::optional<uint64_t> BulkBound::Recent(base::Time now) const {
  if (base::IsZero(room_sampled_) || now - room_sampled_ >= kSampleAge || now < room_sampled_) {
    return std::nullopt;
  }
  return room_;
}

uint64_t BulkBound::Room(const std::optional<base::TCPSendStats>& stats, base::Time now) {
  room_sampled_ = now;
  room_ = Measure(stats, now);
  return room_;
}

uint64_t BulkBound::Measure(const std::optional<base::TCPSendStats>& stats, base::Time now) {
  if (!stats || stats->min_rtt <= base::Duration::zero()) return UINT64_MAX;
  Observe(*stats, now);
  // Settled, the bound still opens for one round in kProbeEvery, so that a rate the bound
  // itself held down can show.
  const bool settled = rounds_flat_ >= kRoundsToSettle;
  const double gain = !settled || rounds_ % kProbeEvery == 0 ? kGrowingGain : params_.gain;
  const double bdp = static_cast<double>(rate_.Get()) * std::chrono::duration<double>(rtt_).count();
  const double bound = std::clamp(gain * bdp, static_cast<double>(params_.floor),
                                  static_cast<double>(params_.ceiling));
  limit_ = static_cast<uint64_t>(std::llround(bound));
  const uint64_t held = stats->unsent + stats->in_flight;
  return held < limit_ ? limit_ - held : 0;
}

base::Duration BulkBound::HoldWait() const {
  return std::clamp<base::Duration>(rtt_ / 8, kMinHoldWait, kMaxHoldWait);
}

}  // namespace qev::yamux
