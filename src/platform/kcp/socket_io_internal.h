// The platform's parts of the datagram functions of socket_io.h (internal to this folder):
// socket_io.cpp writes the portable rest over them once; socket_io_posix.cpp and
// socket_io_win.cpp implement them. The pollers and ReadDatagrams stay wholly each platform's:
// epoll and one batch read whose truncated datagrams are dropped afterwards, against WSAPoll and
// one read a datagram (or a coalesced receive's datagrams) that skips the errors reported in
// between.
#pragma once

#include <functional>

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/kcp/socket_io.h"

namespace qev::platform::kcp::internal {

// The address family of the socket `fd` (AF_UNSPEC when it cannot be read).
int SocketFamily(int fd);

struct SendOutcome {
  size_t sent = 0;           // datagrams the system took, from the first
  bool interrupted = false;  // nothing happened: the same call may be made again
  bool full = false;         // the socket buffer had no room
  bool refused = false;      // the system reported a refusal by the peer (see ReadResult)
};
// Sends the first of `datagrams` (as many as one call of the system takes) to `to`, or on the
// connected socket when `to` is null, without waiting.
SendOutcome SendSome(int fd, std::span<const std::span<const uint8_t>> datagrams,
                     const RawAddr* to);
// Waits up to `ms` for the socket to take datagrams again.
void AwaitWritable(int fd, int ms);

// The write loop of WriteDatagrams over `send` (SendSome's outcome for the datagrams left) and
// `await` (waits at most the given milliseconds for room; returns the milliseconds it waited): a
// full socket buffer is waited for within `budget_ms` in all per call, each wait ending once there
// is room, after which what the system still has no room for is dropped. True when a refusal was
// reported.
bool WriteDatagramsThrough(
    std::span<const std::span<const uint8_t>> datagrams,
    const std::function<SendOutcome(std::span<const std::span<const uint8_t>>)>& send,
    const std::function<int(int)>& await, int budget_ms);

}  // namespace qev::platform::kcp::internal
