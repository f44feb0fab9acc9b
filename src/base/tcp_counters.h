// TCP send statistics from the running counters of a TCP stack that reports neither the bytes it
// holds unsent nor a delivery rate: Windows, whose SIO_TCP_INFO (version 0) gives the bytes sent,
// sent again and in flight and the round trips (internal to base; the Windows probe feeds it,
// and its arithmetic is tested on every platform).
//
//  - Unsent: the bytes handed to the socket, which its writer counts, less what the stack has
//    sent of them: the bytes sent less those sent again.
//  - Delivery rate: the bytes acknowledged (sent, less those in flight) over a span of at least a
//    round trip and kMinRateSpan, since acknowledgements come in bursts; between spans the last
//    rate stands.
//  - The bytes sent again are counted in 32 bits and wrap after 4 GiB: the counter is widened by
//    its steps.
//  - A span longer than kMaxRateSpan (and four round trips) held an idle spell, over which no
//    rate can be measured: it gives none (the last one stands) and the next span starts at its
//    end.
//
// Thread-safety: none; its probe serializes the samples.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "base/net.h"

namespace qev::base {

// One reading of the counters.
struct TCPCounters {
  uint64_t handed = 0;         // bytes handed to the socket
  uint64_t bytes_out = 0;      // bytes sent, those sent again included
  uint32_t bytes_retrans = 0;  // bytes sent again; wraps
  uint32_t bytes_in_flight = 0;
  Duration rtt{};  // smoothed
  Duration min_rtt{};
};

class TCPCounterStats {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr Duration kMinRateSpan = std::chrono::milliseconds(20);
  static constexpr Duration kMaxRateSpan = std::chrono::milliseconds(200);

  TCPSendStats Update(const TCPCounters& counters, TimePoint now);

 private:
  bool started_ = false;
  uint32_t retrans_seen_ = 0;  // the 32-bit counter as last read
  uint64_t retrans_ = 0;       // widened
  TimePoint span_start_{};
  uint64_t span_delivered_ = 0;  // bytes acknowledged at span_start_
  uint64_t rate_ = 0;            // of the last whole span
};

}  // namespace qev::base
