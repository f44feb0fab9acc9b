/*
 * Turns successive counter readings into unsent bytes and a delivery rate, carrying the widened
 * retransmit total and the open span from one call to the next, so samples must arrive in time
 * order.
 */
#include "base/tcp_counters.h"

#include <algorithm>

namespace qev::base {

TCPSendStats TCPCounterStats::Update(const TCPCounters& c, TimePoint now) {
  // The first reading seeds both values, so its step below is zero.
  if (!started_) retrans_ = retrans_seen_ = c.bytes_retrans;
  // Unsigned arithmetic steps over the counter's wrap.
  retrans_ += static_cast<uint32_t>(c.bytes_retrans - retrans_seen_);
  retrans_seen_ = c.bytes_retrans;
  // Clamped, since unsigned subtraction would wrap: 50,000 handed with 60,000 sent leaves 0
  // unsent.
  const uint64_t sent = c.bytes_out - std::min(c.bytes_out, retrans_);
  const uint64_t delivered = sent - std::min<uint64_t>(sent, c.bytes_in_flight);

  TCPSendStats stats;
  stats.unsent = c.handed - std::min(c.handed, sent);
  stats.in_flight = c.bytes_in_flight;
  stats.rtt = c.rtt;
  stats.min_rtt = c.min_rtt;
  // Delivered can fall when more is in flight; restarting keeps the rate's subtraction from
  // wrapping.
  if (!started_ || delivered < span_delivered_) {
    started_ = true;
    span_start_ = now;
    span_delivered_ = delivered;
    stats.delivery_rate = rate_;
    return stats;
  }
  const Duration span = std::chrono::duration_cast<Duration>(now - span_start_);
  if (span > std::max(kMaxRateSpan, 4 * c.min_rtt)) {
    // An idle spell: the rate of the span would be of the spell, not of the path.
    span_start_ = now;
    span_delivered_ = delivered;
  } else if (span >= std::max(c.min_rtt, kMinRateSpan)) {
    rate_ = static_cast<uint64_t>(static_cast<double>(delivered - span_delivered_) /
                                  std::chrono::duration<double>(span).count());
    span_start_ = now;
    span_delivered_ = delivered;
  }
  stats.delivery_rate = rate_;
  return stats;
}

}  // namespace qev::base
