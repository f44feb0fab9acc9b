// Datagram I/O of a QUIC endpoint on Windows: WSAPoll on the socket and a wake-up socket, and
// non-blocking receive and send one datagram at a time.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/net_socket_win.h"
#include "platform/quic/packet_socket.h"

namespace qev::platform::quic::internal {
namespace {

using base::net_internal::FdOf;
using base::net_internal::PeerRefused;
using base::net_internal::SkippableReceiveError;
using base::net_internal::SocketOf;

base::Error WSAError(const char* what) {
  return base::NewError(std::string("quic: ") + what + ": " +
                        base::net_internal::ErrnoCause(::WSAGetLastError()).Text());
}

}  // namespace

PacketSocket::~PacketSocket() {
  if (wake_fd_ >= 0) ::closesocket(SocketOf(wake_fd_));
  if (owned_ && fd_ >= 0) ::closesocket(SocketOf(fd_));
}

base::Error PacketSocket::Init() {
  if (base::Error err = base::net_internal::StartWinsock()) return err;
  base::net_internal::WakeSocketResult wake = base::net_internal::OpenWakeSocket();
  if (wake.err) return base::NewError("quic: " + wake.err.Text());
  wake_fd_ = FdOf(wake.s);
  local_.len = sizeof local_.storage;
  if (::getsockname(SocketOf(fd_), local_.get(), &local_.len) != 0) return WSAError("getsockname");
  SockAddr peer;
  peer.len = sizeof peer.storage;
  connected_ = ::getpeername(SocketOf(fd_), peer.get(), &peer.len) == 0;
  return {};
}

void PacketSocket::Wake() {
  if (wake_pending_.exchange(true)) return;
  char byte = 0;
  ::send(SocketOf(wake_fd_), &byte, 1, 0);
}

void PacketSocket::Wait(int64_t timeout_ns, bool want_write) {
  WSAPOLLFD fds[2] = {
      {SocketOf(fd_), static_cast<SHORT>(POLLRDNORM | (want_write ? POLLWRNORM : 0)), 0},
      {SocketOf(wake_fd_), POLLRDNORM, 0}};
  INT timeout_ms = -1;
  if (timeout_ns >= 0) {
    // Rounded up, so that waking early never spins.
    timeout_ms = static_cast<INT>(std::min<int64_t>((timeout_ns + 999'999) / 1'000'000, INT32_MAX));
  }
  if (::WSAPoll(fds, 2, timeout_ms) > 0 && fds[1].revents != 0) {
    char buf[64];
    while (::recv(SocketOf(wake_fd_), buf, sizeof buf, 0) >= 0) {
    }
  }
  // Cleared after the wait so that work queued from now on raises a new wake-up.
  wake_pending_.store(false);
}

size_t PacketSocket::Receive(Datagram* slots, size_t n) {
  constexpr size_t kBatch = 64;
  n = std::min(n, kBatch);
  size_t kept = 0;
  // Bounded by a few skipped errors as well, so that a flood of them cannot hold the loop here.
  for (size_t tries = 0; kept < n && tries < 2 * kBatch; tries++) {
    Datagram& d = slots[kept];
    d.addr.len = sizeof d.addr.storage;
    int got = ::recvfrom(SocketOf(fd_), reinterpret_cast<char*>(d.data), kMaxDatagram, 0,
                         d.addr.get(), &d.addr.len);
    if (got < 0) {
      int code = ::WSAGetLastError();
      if (PeerRefused(code)) refused_ = true;
      if (SkippableReceiveError(code)) continue;
      break;
    }
    d.len = static_cast<size_t>(got);
    kept++;
  }
  return kept;
}

size_t PacketSocket::Send(Datagram* const* slots, size_t n) {
  size_t done = 0;
  while (done < n) {
    const Datagram* d = slots[done];
    const char* data = reinterpret_cast<const char*>(d->data);
    int len = static_cast<int>(d->len);
    int sent = connected_ ? ::send(SocketOf(fd_), data, len, 0)
                          : ::sendto(SocketOf(fd_), data, len, 0, d->addr.get(), d->addr.len);
    if (sent < 0) {
      int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) break;
      if (PeerRefused(code)) refused_ = true;
    }
    // Sent, or one the network refuses (unreachable, refused): QUIC recovers.
    done++;
  }
  return n - done;
}

void PacketSocket::SendOne(const uint8_t* data, size_t len, const SockAddr& to) {
  const char* bytes = reinterpret_cast<const char*>(data);
  if (connected_) {
    ::send(SocketOf(fd_), bytes, static_cast<int>(len), 0);
  } else {
    ::sendto(SocketOf(fd_), bytes, static_cast<int>(len), 0, to.get(), to.len);
  }
}

}  // namespace qev::platform::quic::internal
