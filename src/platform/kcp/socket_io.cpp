// The datagram functions of the update loop's socket layer that are the same on every platform,
// over the platform's sends (socket_io_internal.h).
#include <algorithm>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include "base/net_socket_win.h"
#else
#include "base/net_socket_posix.h"
#endif
#include "platform/kcp/socket_io.h"
#include "platform/kcp/socket_io_internal.h"

namespace qev::platform::kcp {
namespace {

using base::net_internal::SockAddr;

// How long a full socket buffer is given to drain, in all, during one write of datagrams.
constexpr int kSendWaitMs = 20;

}  // namespace

std::optional<RawAddr> ToRawAddr(int fd, const base::UDPAddr& addr) {
  std::optional<SockAddr> sa = base::net_internal::ToSockAddr(addr, internal::SocketFamily(fd));
  if (!sa || static_cast<size_t>(sa->len) > sizeof(RawAddr::bytes)) return std::nullopt;
  RawAddr raw;
  std::memcpy(raw.bytes, &sa->storage, static_cast<size_t>(sa->len));
  raw.len = static_cast<uint32_t>(sa->len);
  return raw;
}

base::UDPAddr FromRawAddr(const RawAddr& raw) {
  SockAddr sa;
  std::memcpy(&sa.storage, raw.bytes, std::min<size_t>(raw.len, sizeof sa.storage));
  sa.len = static_cast<decltype(sa.len)>(raw.len);
  return base::net_internal::FromSockAddr(sa);
}

bool WriteDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams,
                    const RawAddr* to) {
  return internal::WriteDatagramsThrough(
      datagrams,
      [fd, to](std::span<const std::span<const uint8_t>> left) {
        return internal::SendSome(fd, left, to);
      },
      [fd](int ms) {
        auto start = std::chrono::steady_clock::now();
        internal::AwaitWritable(fd, ms);
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
      },
      kSendWaitMs);
}

namespace internal {

bool WriteDatagramsThrough(
    std::span<const std::span<const uint8_t>> datagrams,
    const std::function<SendOutcome(std::span<const std::span<const uint8_t>>)>& send,
    const std::function<int(int)>& await, int budget_ms) {
  // One budget per call: the flush that called holds its session's lock, and with it the update
  // loop that every session shares, so a buffer that stays full must not cost a wait per
  // datagram. Every wait ends once there is room, so a buffer that drains slowly gets the whole
  // budget, not one wait of it.
  bool refused = false;
  while (!datagrams.empty()) {
    SendOutcome r = send(datagrams);
    if (r.interrupted) continue;
    if (r.refused) refused = true;
    if (r.full) {
      if (budget_ms <= 0) break;  // still no room: the rest is dropped, as a network would
      // A wait that ends at once still costs a millisecond, so a buffer that keeps saying no
      // room while polling says room cannot hold the loop here.
      budget_ms -= std::max(await(budget_ms), 1);
      continue;
    }
    // A datagram the system refuses (an ICMP error reported late) is skipped like a lost one:
    // KCP resends what matters.
    datagrams = datagrams.subspan(std::max<size_t>(r.sent, 1));
  }
  return refused;
}

}  // namespace internal

}  // namespace qev::platform::kcp
