// Datagram I/O of a QUIC endpoint on one UDP socket: batched non-blocking receive and send, and a
// wake-up that interrupts the endpoint's wait from other threads. The socket is either owned
// (closed with this object) or borrowed (left open, but on Windows with its network events
// selected and its receives coalesced where the system does that: only closing it is left to do
// once the endpoint is done).
//
// `Wake` may be called from any thread; everything else belongs to the endpoint's loop (or is
// called under the endpoint's lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/socket_api.h"

#ifdef _WIN32
namespace qev::base::net_internal {
class CoalescedReceiver;
}
#endif

namespace qev::platform::quic::internal {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The same IP (an IPv4-mapped IPv6 address equals its IPv4 form) and port.
bool SameEndpoint(const SockAddr& a, const SockAddr& b);

// The largest datagram the endpoint sends or accepts.
constexpr size_t kMaxDatagram = 1500;

struct Datagram {
  uint8_t data[kMaxDatagram];
  size_t len = 0;
  SockAddr addr;
};

class PacketSocket {
 public:
  PacketSocket(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~PacketSocket();
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  base::Error Init();
  int fd() const { return fd_; }
  const SockAddr& local() const { return local_; }

  // Interrupts a `Wait` in progress (or the next one).
  void Wake();
  // Waits until the socket is readable (or writable, with want_write), a wake-up, or
  // `timeout_ns` (negative: no limit).
  void Wait(int64_t timeout_ns, bool want_write);
  // Receives up to `n` datagrams without blocking; returns how many. Datagrams longer than
  // kMaxDatagram are dropped.
  size_t Receive(Datagram* slots, size_t n);
  // Sends datagrams in order without blocking; returns how many left (a full socket buffer stops
  // the batch). A datagram the network refuses is skipped.
  size_t Send(Datagram* const* slots, size_t n);
  // Sends one datagram at once (best effort).
  void SendOne(const uint8_t* data, size_t len, const SockAddr& to);
  // Whether the system reported, since the last call, that the peer refused a datagram (an ICMP
  // port-unreachable, which only a socket connected to its peer hears of on POSIX systems).
  bool TakeRefused() { return std::exchange(refused_, false); }

 private:
  int fd_;
  bool owned_;
  int wake_fd_ = -1;
  bool gso_ = true;         // segmentation offload works on this socket
  bool connected_ = false;  // connected to its peer: datagrams go out without an address
  bool refused_ = false;
  std::atomic<bool> wake_pending_{false};
  SockAddr local_;
#ifdef _WIN32
  // In place of wake_fd_ and gso_.
  void* wake_event_ = nullptr;    // set by Wake (an auto-reset event)
  void* socket_event_ = nullptr;  // set by the socket's network events (WSAEventSelect)
  bool segmenting_ = false;       // the system segments sends on this socket
  // Set while the system coalesces this socket's receives.
  struct ReceiverDeleter {
    void operator()(base::net_internal::CoalescedReceiver* r) const;
  };
  std::unique_ptr<base::net_internal::CoalescedReceiver, ReceiverDeleter> coalesced_;
#endif
};

}  // namespace qev::platform::quic::internal
