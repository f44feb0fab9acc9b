// TCP send statistics on Windows: SIO_TCP_INFO (version 0, Windows 10 1703 and later). The
// system reports bytes in flight, bytes sent and sent again, and the round trips, but no
// delivery rate and nothing of what waits unsent: those come from its counters and the bytes the
// connection handed to the socket (tcp_counters.h).
//
// TCP_INFO_v0 is declared for Windows 10 1703 and later only; the program runs on earlier
// systems too, where the call is refused and the probe reports nothing. A refusal is remembered:
// "not supported" (as on earlier systems and under Wine) for the process, "invalid" (a version
// or socket the system does not take) for the probe; neither is asked again.
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2

#include "base/net.h"
#include "base/net_socket_win.h"
#include "base/net_stream_conn.h"
// After the socket headers, which it needs.
#include <mstcpip.h>

#include <atomic>
#include <chrono>

#include "base/mutex.h"
#include "base/tcp_counters.h"

namespace qev::base {
namespace net_internal {
namespace {

std::atomic<bool> refused{false};
std::atomic<uint64_t> queries{0};

}  // namespace

uint64_t TCPInfoQueries() {
  return queries.load();
}

}  // namespace net_internal

namespace {

class SocketProbe final : public TCPSendProbe {
 public:
  explicit SocketProbe(std::weak_ptr<net_internal::StreamConn> conn) : conn_(std::move(conn)) {}

  std::optional<TCPSendStats> Sample() override {
    if (net_internal::refused.load(std::memory_order_relaxed) ||
        refused_.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    std::shared_ptr<net_internal::StreamConn> conn = conn_.lock();
    if (!conn) return std::nullopt;
    TCP_INFO_v0 info{};
    bool read = false;
    conn->WithHandle([&](SOCKET s) {
      net_internal::queries.fetch_add(1, std::memory_order_relaxed);
      DWORD version = 0;
      DWORD got = 0;
      if (::WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                     nullptr) == 0) {
        read = got >= sizeof info;
        return;
      }
      const int code = ::WSAGetLastError();
      if (code == WSAEOPNOTSUPP) net_internal::refused.store(true);
      if (code == WSAEINVAL) refused_.store(true);
    });
    if (!read) return std::nullopt;
    TCPCounters counters;
    counters.handed = conn->Written();
    counters.bytes_out = info.BytesOut;
    counters.bytes_retrans = info.BytesRetrans;
    counters.bytes_in_flight = info.BytesInFlight;
    counters.rtt = std::chrono::microseconds(info.RttUs);
    counters.min_rtt = std::chrono::microseconds(info.MinRttUs);
    MutexLock lock(mu_);
    return stats_.Update(counters, std::chrono::steady_clock::now());
  }

 private:
  const std::weak_ptr<net_internal::StreamConn> conn_;
  std::atomic<bool> refused_{false};
  Mutex mu_;
  TCPCounterStats stats_ GUARDED_BY(mu_);
};

}  // namespace

TCPSendProbePtr NewTCPSendProbe(const ConnPtr& conn) {
  auto stream = std::dynamic_pointer_cast<net_internal::StreamConn>(conn);
  if (!stream || !stream->IsTCP()) return nullptr;
  return std::make_shared<SocketProbe>(stream);
}

}  // namespace qev::base
