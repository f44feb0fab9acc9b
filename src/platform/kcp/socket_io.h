// The platform layer under the update loop: waiting for datagram sockets to become readable, and
// reading and writing datagrams in batches without blocking. The POSIX build implements it with
// epoll, recvmmsg and sendmmsg (socket_io_posix.cpp), the Windows build with WSAPoll and, for the
// sockets a Poller watches, coalesced receives and segmented sends where the system offers them,
// else one datagram a call (socket_io_win.cpp); the addresses and the write loop are common
// (socket_io.cpp).
//
// A Poller belongs to the update loop: Add, Remove and Wake may be called from any thread, Wait
// only from the loop. The datagram functions may be called from any thread on any socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace qev::platform::kcp {

// A socket address in the system's form, cheap to compare (a listener keys its sessions by it).
struct RawAddr {
  alignas(8) uint8_t bytes[128] = {};
  uint32_t len = 0;

  std::string_view Key() const { return {reinterpret_cast<const char*>(bytes), len}; }
  bool operator==(const RawAddr& other) const { return Key() == other.Key(); }
};

// `addr` as an address for the socket `fd` (an IPv4 address becomes IPv4-mapped on an IPv6
// socket); nullopt when the socket's family cannot reach it.
std::optional<RawAddr> ToRawAddr(int fd, const base::UDPAddr& addr);
base::UDPAddr FromRawAddr(const RawAddr& raw);

class Poller {
 public:
  struct [[nodiscard]] NewResult {
    std::unique_ptr<Poller> poller;
    base::Error err;
  };
  static NewResult New();
  virtual ~Poller() = default;

  // Watches `fd` for readability; `token` identifies it in Wait's results.
  virtual base::Error Add(int fd, uint64_t token) = 0;
  virtual void Remove(int fd) = 0;
  // Waits up to `timeout_ms` (negative: without limit) for readable sockets or a Wake, and
  // appends the tokens of the readable ones to `ready`.
  virtual void Wait(int timeout_ms, std::vector<uint64_t>& ready) = 0;
  // Ends a Wait early.
  virtual void Wake() = 0;
};

// Room for one received datagram.
struct RecvSlot {
  std::span<uint8_t> buf;  // in: the room; out: the datagram (a truncated one is dropped)
  RawAddr from;
};
struct ReadResult {
  size_t count = 0;  // datagrams read into the first slots
  // The system reported that the peer refused an earlier datagram (an ICMP port-unreachable,
  // which only a connected socket hears of on POSIX systems). The first `refused_at` datagrams
  // came before that report, the others after it.
  bool refused = false;
  size_t refused_at = 0;
};
// Reads up to `slots.size()` datagrams that are waiting on `fd`; count 0 when none.
ReadResult ReadDatagrams(int fd, std::span<RecvSlot> slots);

// Sends the datagrams to `to`, or on the connected socket when `to` is null. A full socket
// buffer is waited for, 20 ms in all per call at most; a datagram the system still has no room
// for then is dropped, as the network could drop it. Returns whether the system reported a
// refusal by the peer meanwhile (as for ReadResult::refused).
bool WriteDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams, const RawAddr* to);

}  // namespace qev::platform::kcp
