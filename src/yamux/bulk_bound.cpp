#include "yamux/bulk_bound.h"

#include <algorithm>
#include <cmath>

namespace qev::yamux {
namespace {

uint64_t Micros(base::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Whether a round trip is within an eighth (or the slack) of the least one: no queue to speak of.
bool NearLeast(base::Duration rtt, base::Duration least) {
  return rtt <= least + std::max(BulkBound::kQueueSlack, least / 8);
}

}  // namespace

void BulkBound::Window::Update(uint64_t value, base::Time now, base::Duration span) {
  const base::Duration half = span / 2;
  if (base::IsZero(half_start_) || now - half_start_ >= span) {
    prev_ = value;
    now_ = value;
    half_start_ = now;
    full_ = false;
    return;
  }
  if (now - half_start_ >= half) {
    prev_ = now_;
    now_ = value;
    half_start_ = now;
    full_ = true;
    return;
  }
  now_ = max_ ? std::max(now_, value) : std::min(now_, value);
}

uint64_t BulkBound::Window::Get() const {
  return max_ ? std::max(now_, prev_) : std::min(now_, prev_);
}

void BulkBound::FollowPath(const base::TCPSendStats& stats, base::Duration srtt) {
  // A new least round trip: the path is at most that long.
  if (rtt_ <= base::Duration::zero() || stats.min_rtt < least_measured_) {
    rtt_ = rtt_ <= base::Duration::zero() ? stats.min_rtt : std::min(rtt_, stats.min_rtt);
  }
  least_measured_ = stats.min_rtt;
  // So is it when a smoothed round trip comes in under it.
  if (srtt < rtt_) rtt_ = std::max(stats.min_rtt, srtt);
}

void BulkBound::Observe(const base::TCPSendStats& stats, base::Time now) {
  if (!base::IsZero(last_) && now - last_ >= std::max(kMinWindow, rtt_ * kWindowRounds)) {
    // A silence longer than the window: the transfer that follows starts as a new one.
    rate_ = Window(true);
    srtt_ = Window(false);
    round_start_ = {};
    draining_ = false;
  }
  last_ = now;
  const base::Duration srtt = stats.rtt > base::Duration::zero() ? stats.rtt : stats.min_rtt;
  FollowPath(stats, srtt);
  const base::Duration window = std::max(kMinWindow, rtt_ * kWindowRounds);
  srtt_.Update(Micros(srtt), now, window);
  if (draining_) {
    DrainStep(stats, srtt, now);
    return;
  }
  rate_.Update(stats.delivery_rate, now, window);
  if (CountRound(now)) {
    // A rate that grew: what stood in the queue may have left with the traffic that took it.
    drain_every_ = kDrainEvery;
    next_drain_ = std::min(next_drain_, now + kDrainEvery);
  }
  // A queue that stands (beyond the quarter the bound lets queue) is drained at most once in
  // drain_every_; the path's round trip is tested afresh once in kRefreshEvery anyway, as a
  // connection that began behind a standing queue never measured its least round trip.
  const double queued = kQueued * static_cast<double>(Micros(stats.min_rtt)) +
                        static_cast<double>(Micros(kQueueSlack));
  const bool standing = srtt_.Full() && static_cast<double>(srtt_.Get()) > queued;
  const bool above_least =
      srtt_.Full() && !NearLeast(std::chrono::microseconds(srtt_.Get()), stats.min_rtt);
  if (base::IsZero(next_refresh_)) next_refresh_ = now + kRefreshEvery;
  if (rounds_flat_ >= kRoundsToSettle &&
      ((standing && now >= next_drain_) || (above_least && now >= next_refresh_))) {
    draining_ = true;
    drain_start_ = now;
    drain_span_ = std::max(2 * srtt, kMinRound);
    drain_least_ = srtt;
  }
}

bool BulkBound::CountRound(base::Time now) {
  const uint64_t estimate = rate_.Get();
  if (base::IsZero(round_start_)) {
    round_start_ = now;
    grown_from_ = estimate;
    rounds_flat_ = 0;
    return false;
  }
  if (now - round_start_ < std::max(rtt_, kMinRound)) return false;
  round_start_ = now;
  if (static_cast<double>(estimate) >= kGrowth * static_cast<double>(grown_from_) &&
      estimate > grown_from_) {
    grown_from_ = estimate;
    rounds_flat_ = 0;
    return true;
  }
  if (rounds_flat_ < kRoundsToSettle) ++rounds_flat_;
  // Growth counts from where the estimate is, also when it has come down.
  grown_from_ = std::min(grown_from_, estimate);
  return false;
}

void BulkBound::DrainStep(const base::TCPSendStats& stats, base::Duration srtt, base::Time now) {
  drain_least_ = std::min(drain_least_, srtt);
  // Round trips still grow while what queued before the drain is acknowledged.
  drain_span_ = std::max(drain_span_, 2 * srtt);
  const bool drained = NearLeast(srtt, stats.min_rtt);
  if (!drained && now - drain_start_ < drain_span_) return;
  rtt_ = std::max(stats.min_rtt, drain_least_);
  draining_ = false;
  drain_every_ = drained ? kDrainEvery : std::min(2 * drain_every_, kDrainMaxEvery);
  next_drain_ = now + drain_every_;
  next_refresh_ = now + kRefreshEvery;
  // The window's round trips are from before the drain; the rounds go on from here.
  srtt_ = Window(false);
  round_start_ = now;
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
  const double rate = static_cast<double>(rate_.Get());
  double bound = 0;
  if (draining_) {
    // Under the product of the least round trip, which is under the path's whatever it is now.
    bound = kDrainGain * rate * std::chrono::duration<double>(stats->min_rtt).count();
  } else {
    const double bdp = rate * std::chrono::duration<double>(ProductRtt()).count();
    bound = (rounds_flat_ < kRoundsToSettle ? kGrowingGain : params_.gain) * bdp;
  }
  // Never less than drains while the send task waits twice before it looks again: on a fast
  // path (loopback, a LAN) the product is less than a wait's worth, and the connection would
  // run dry in every wait.
  bound = std::max(bound, 2 * rate * std::chrono::duration<double>(HoldWait()).count());
  bound =
      std::clamp(bound, static_cast<double>(params_.floor), static_cast<double>(params_.ceiling));
  limit_ = static_cast<uint64_t>(std::llround(bound));
  const uint64_t held = stats->unsent + stats->in_flight;
  return held < limit_ ? limit_ - held : 0;
}

base::Duration BulkBound::ProductRtt() const {
  // Round trips that a few milliseconds of scheduling and delayed acknowledgements make (a fast
  // path, a busy host) count, or the bound would hold such a path to a fraction of its rate.
  const base::Duration smoothed = std::chrono::microseconds(srtt_.Get());
  return std::max(rtt_, std::min(smoothed, rtt_ + kQueueSlack));
}

base::Duration BulkBound::HoldWait() const {
  return std::clamp<base::Duration>(rtt_ / 8, kMinHoldWait, kMaxHoldWait);
}

}  // namespace qev::yamux
