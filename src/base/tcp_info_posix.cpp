// TCP send statistics on Linux: TCP_INFO of the socket.
#include <sys/socket.h>

#include <cstddef>

#ifdef __linux__
#include <linux/tcp.h>
#endif

#include "base/net.h"
#include "base/net_stream_conn.h"

namespace qev::base {
namespace {

#ifdef __linux__
// The statistics of socket `fd`; nullopt when the kernel is too old to report what is needed.
std::optional<TCPSendStats> ReadStats(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
    return std::nullopt;
  }
  // Segments in the network: sent and not acknowledged, less those the peer has selectively
  // acknowledged or that are taken for lost, plus their retransmissions.
  const int64_t segments =
      int64_t{info.tcpi_unacked} - info.tcpi_sacked - info.tcpi_lost + info.tcpi_retrans;
  TCPSendStats s;
  s.unsent = info.tcpi_notsent_bytes;
  s.in_flight = static_cast<uint64_t>(segments > 0 ? segments : 0) * info.tcpi_snd_mss;
  s.delivery_rate = info.tcpi_delivery_rate;
  s.min_rtt = std::chrono::microseconds(info.tcpi_min_rtt);
  s.rtt = std::chrono::microseconds(info.tcpi_rtt);
  return s;
}
#else
std::optional<TCPSendStats> ReadStats(int) {
  return std::nullopt;
}
#endif

class SocketProbe final : public TCPSendProbe {
 public:
  explicit SocketProbe(std::weak_ptr<net_internal::StreamConn> conn) : conn_(std::move(conn)) {}

  std::optional<TCPSendStats> Sample() override {
    std::shared_ptr<net_internal::StreamConn> conn = conn_.lock();
    if (!conn) return std::nullopt;
    std::optional<TCPSendStats> stats;
    conn->WithHandle([&stats](int fd) { stats = ReadStats(fd); });
    return stats;
  }

 private:
  const std::weak_ptr<net_internal::StreamConn> conn_;
};

}  // namespace

TCPSendProbePtr NewTCPSendProbe(const ConnPtr& conn) {
  auto stream = std::dynamic_pointer_cast<net_internal::StreamConn>(conn);
  if (!stream || !stream->IsTCP()) return nullptr;
  return std::make_shared<SocketProbe>(stream);
}

}  // namespace qev::base
