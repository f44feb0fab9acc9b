// TCP send statistics on Windows: SIO_TCP_INFO (version 0, Windows 10 1703 and later). The
// system reports bytes in flight and the least round trip but no delivery rate: the probe
// measures it from the bytes acknowledged between its samples.
//
// TCP_INFO_v0 is declared for Windows 10 1703 and later only; the program runs on earlier
// systems too, where the call fails and the probe reports nothing.
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2

#include "base/net.h"
#include "base/net_socket_win.h"
#include "base/net_stream_conn.h"
// After the socket headers, which it needs.
#include <mstcpip.h>

#include <algorithm>
#include <chrono>

#include "base/mutex.h"

namespace qev::base {
namespace {

// The shortest span over which the delivery rate is measured: acknowledgements come in bursts.
constexpr Duration kMinRateSpan = std::chrono::milliseconds(20);

class SocketProbe final : public TCPSendProbe {
 public:
  explicit SocketProbe(std::weak_ptr<net_internal::StreamConn> conn) : conn_(std::move(conn)) {}

  std::optional<TCPSendStats> Sample() override {
    std::shared_ptr<net_internal::StreamConn> conn = conn_.lock();
    if (!conn) return std::nullopt;
    TCP_INFO_v0 info{};
    bool read = false;
    conn->WithHandle([&](SOCKET s) {
      DWORD version = 0;
      DWORD got = 0;
      read = ::WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                        nullptr, nullptr) == 0 &&
             got >= sizeof info;
    });
    if (!read) return std::nullopt;
    TCPSendStats stats;
    stats.in_flight = info.BytesInFlight;
    stats.min_rtt = std::chrono::microseconds(info.MinRttUs);
    stats.rtt = std::chrono::microseconds(info.RttUs);
    stats.delivery_rate = Rate(info, stats.min_rtt);
    return stats;
  }

 private:
  // The bytes per second acknowledged over the last span of at least a round trip.
  uint64_t Rate(const TCP_INFO_v0& info, Duration min_rtt) {
    const uint64_t sent = info.BytesOut - std::min<uint64_t>(info.BytesOut, info.BytesRetrans);
    const uint64_t delivered = sent - std::min<uint64_t>(sent, info.BytesInFlight);
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    if (!started_) {
      started_ = true;
      span_start_ = now;
      span_delivered_ = delivered;
      return 0;
    }
    const Duration span = std::chrono::duration_cast<Duration>(now - span_start_);
    if (span >= std::max(min_rtt, kMinRateSpan)) {
      const uint64_t bytes = delivered - std::min(delivered, span_delivered_);
      rate_ = static_cast<uint64_t>(static_cast<double>(bytes) /
                                    std::chrono::duration<double>(span).count());
      span_start_ = now;
      span_delivered_ = delivered;
    }
    return rate_;
  }

  const std::weak_ptr<net_internal::StreamConn> conn_;
  Mutex mu_;  // guards the rate's measure
  bool started_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point span_start_ GUARDED_BY(mu_){};
  uint64_t span_delivered_ GUARDED_BY(mu_) = 0;  // bytes acknowledged at span_start_
  uint64_t rate_ GUARDED_BY(mu_) = 0;            // of the last whole span
};

}  // namespace

TCPSendProbePtr NewTCPSendProbe(const ConnPtr& conn) {
  auto stream = std::dynamic_pointer_cast<net_internal::StreamConn>(conn);
  if (!stream || !stream->IsTCP()) return nullptr;
  return std::make_shared<SocketProbe>(stream);
}

}  // namespace qev::base
