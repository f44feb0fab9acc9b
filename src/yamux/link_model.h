// A TCP connection over one bottleneck link, in steps of time, for the bulk bound's tests and its
// benchmark (header only, not part of the library).
//
// The link serves `rate` bytes per second from a FIFO queue in front of it; a byte's
// acknowledgement comes back `rtt` after the link served it. Beside the connection's own bytes
// the queue may hold cross traffic's. The connection sends what it is given at once (a congestion
// window that never binds: the sender is bound by the caller alone, as a bulk bound binds it),
// and reports what the system reports of a real one: bytes in flight, the least round trip, the
// smoothed one (an eighth of each sample per acknowledgement of two segments) and the rate of
// the bytes acknowledged over the last smoothed round trip. `DriveBound` runs such a connection
// as the multiplexer's send task runs one: bulk always waiting, sent as the bound allows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>

#include "base/net.h"
#include "base/time.h"
#include "yamux/bulk_bound.h"

namespace qev::yamux::testing {

class LinkModel {
 public:
  struct Params {
    double rate = 25'000'000;  // bytes per second
    base::Duration rtt = std::chrono::milliseconds(40);
    base::Duration step = std::chrono::microseconds(250);
    uint64_t mss = 1448;
    // The least round trip measured before, on a shorter path (the system keeps it for minutes);
    // zero: none.
    base::Duration earlier_min_rtt{};
  };

  explicit LinkModel(Params p) : p_(p), min_rtt_(p.earlier_min_rtt) {}

  base::Time Now() const { return now_; }
  base::Duration StepSpan() const { return p_.step; }
  double Rate() const { return p_.rate; }
  // Hands the connection n bytes, which it sends at once.
  void Send(uint64_t n) {
    if (n == 0) return;
    queue_.push_back({static_cast<double>(n), true, now_});
    in_flight_ += static_cast<double>(n);
  }
  // Puts n bytes of cross traffic in the queue.
  void SendCross(uint64_t n) {
    if (n > 0) queue_.push_back({static_cast<double>(n), false, now_});
  }
  // The queue's bytes, all traffic's, and the time it takes to serve them.
  double Queued() const {
    double bytes = 0;
    for (const Chunk& c : queue_) bytes += c.bytes;
    return bytes;
  }
  base::Duration QueueDelay() const {
    return std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(Queued() / p_.rate));
  }
  // The connection's bytes acknowledged so far.
  uint64_t Delivered() const { return static_cast<uint64_t>(delivered_); }

  // One step of time: the link serves the queue, and what it served a round trip ago is
  // acknowledged.
  void Step() {
    now_ += p_.step;
    double budget = p_.rate * std::chrono::duration<double>(p_.step).count();
    while (budget > 0 && !queue_.empty()) {
      Chunk& c = queue_.front();
      const double n = std::min(budget, c.bytes);
      budget -= n;
      c.bytes -= n;
      if (c.ours) acks_.push_back({now_ + p_.rtt, n, (now_ - c.queued) + p_.rtt});
      if (c.bytes <= 0) queue_.pop_front();
    }
    while (!acks_.empty() && acks_.front().at <= now_) {
      const Ack a = acks_.front();
      acks_.pop_front();
      Acknowledge(a.bytes, a.rtt);
    }
  }

  base::TCPSendStats Stats() const {
    base::TCPSendStats s;
    s.in_flight = static_cast<uint64_t>(std::llround(in_flight_));
    s.min_rtt = min_rtt_;
    s.rtt = srtt_;
    s.delivery_rate = static_cast<uint64_t>(rate_);
    return s;
  }

 private:
  struct Chunk {
    double bytes;
    bool ours;
    base::Time queued;
  };
  struct Ack {
    base::Time at;
    double bytes;
    base::Duration rtt;
  };
  struct Delivery {
    base::Time at;
    double delivered;
  };

  void Acknowledge(double bytes, base::Duration rtt) {
    in_flight_ = std::max(0.0, in_flight_ - bytes);
    delivered_ += bytes;
    if (min_rtt_ == base::Duration::zero() || rtt < min_rtt_) min_rtt_ = rtt;
    // One acknowledgement per two segments, each moving the average an eighth of the way.
    const double acks = std::max(1.0, bytes / static_cast<double>(2 * p_.mss));
    const double weight = 1 - std::pow(7.0 / 8, acks);
    srtt_ = srtt_ == base::Duration::zero()
                ? rtt
                : srtt_ + std::chrono::duration_cast<base::Duration>((rtt - srtt_) * weight);
    deliveries_.push_back({now_, delivered_});
    const base::Duration span = std::max(srtt_, p_.step * 4);
    while (deliveries_.size() > 1 && now_ - deliveries_.front().at > span) deliveries_.pop_front();
    const base::Duration over = now_ - deliveries_.front().at;
    if (over > base::Duration::zero()) {
      rate_ = (delivered_ - deliveries_.front().delivered) /
              std::chrono::duration<double>(over).count();
    }
  }

  const Params p_;
  base::Time now_ = base::FromUnixNano(1'000'000'000'000);
  std::deque<Chunk> queue_;
  std::deque<Ack> acks_;
  std::deque<Delivery> deliveries_;
  double in_flight_ = 0;
  double delivered_ = 0;
  base::Duration min_rtt_{};
  base::Duration srtt_{};
  double rate_ = 0;
};

// Runs the link for `span`, the connection sending bulk whenever `bound` has room (a chunk at a
// time), with cross traffic of `cross_share` of the link's rate beside it; `each_step(elapsed)`
// after every step.
template <class F>
void DriveBound(LinkModel& link, BulkBound& bound, base::Duration span, double cross_share,
                F&& each_step) {
  const double cross_per_step =
      cross_share * link.Rate() * std::chrono::duration<double>(link.StepSpan()).count();
  const base::Time start = link.Now();
  while (link.Now() - start < span) {
    link.Send(std::min<uint64_t>(bound.Room(link.Stats(), link.Now()), 64 * 1024));
    link.SendCross(static_cast<uint64_t>(cross_per_step));
    link.Step();
    each_step(link.Now() - start);
  }
}

}  // namespace qev::yamux::testing
