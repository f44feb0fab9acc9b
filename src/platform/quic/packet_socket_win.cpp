// Datagram I/O of a QUIC endpoint on Windows: the loop waits on the socket's network events and
// on a wake-up event together, and receives and sends without blocking: coalesced receives and
// segmented sends where the system offers them (base/udp_offload_win.h), else one datagram a
// call.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/net_socket_win.h"
#include "base/timer_resolution.h"
#include "base/udp_offload_win.h"
#include "base/udp_segments.h"
#include "platform/quic/packet_socket.h"

namespace qev::platform::quic::internal {
namespace {

using base::net_internal::CoalescedReceiver;
using base::net_internal::PeerRefused;
using base::net_internal::SkippableReceiveError;
using base::net_internal::SocketOf;

constexpr size_t kBatch = 64;
// The longest wait while a send waits for room: the system announces room after a send refused
// for a full buffer (FD_WRITE), not after one refused for want of buffers.
constexpr DWORD kRoomWaitMs = 1;

base::Error WSAError(const char* what) {
  return base::NewError(std::string("quic: ") + what + ": " +
                        base::net_internal::ErrnoCause(::WSAGetLastError()).Text());
}

}  // namespace

void PacketSocket::ReceiverDeleter::operator()(CoalescedReceiver* r) const {
  delete r;
}

PacketSocket::~PacketSocket() {
  // The socket is not touched: a borrowed one may be closed by now, its handle reused.
  if (socket_event_ != nullptr) ::WSACloseEvent(static_cast<WSAEVENT>(socket_event_));
  if (wake_event_ != nullptr) ::CloseHandle(static_cast<HANDLE>(wake_event_));
  if (owned_ && fd_ >= 0) ::closesocket(SocketOf(fd_));
}

base::Error PacketSocket::Init() {
  base::EnsureFineTimerResolution();  // the loop's waits end on the fine tick
  if (base::Error err = base::net_internal::StartWinsock()) return err;
  const SOCKET s = SocketOf(fd_);
  wake_event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake_event_ == nullptr) return base::NewError("quic: CreateEvent failed");
  WSAEVENT events = ::WSACreateEvent();
  if (events == WSA_INVALID_EVENT) return WSAError("WSACreateEvent");
  socket_event_ = events;
  // Readable and writable, each announced again once a receive or a refused send re-arms it.
  if (::WSAEventSelect(s, events, FD_READ | FD_WRITE) != 0) return WSAError("WSAEventSelect");
  local_.len = sizeof local_.storage;
  if (::getsockname(s, local_.get(), &local_.len) != 0) return WSAError("getsockname");
  SockAddr peer;
  peer.len = sizeof peer.storage;
  connected_ = ::getpeername(s, peer.get(), &peer.len) == 0;
  segmenting_ = base::net_internal::CanSegmentSends(s);
  if (CoalescedReceiver::Enable(s)) coalesced_.reset(new CoalescedReceiver);
  return {};
}

void PacketSocket::Wake() {
  if (wake_pending_.exchange(true)) return;
  ::SetEvent(static_cast<HANDLE>(wake_event_));
}

void PacketSocket::Wait(int64_t timeout_ns, bool want_write) {
  // Datagrams left of a coalesced receive are there to read now.
  if (coalesced_ == nullptr || !coalesced_->pending()) {
    DWORD ms = timeout_ns < 0 ? INFINITE : base::WaitMillis(timeout_ns);
    if (want_write) ms = std::min(ms, kRoomWaitMs);
    HANDLE events[2] = {static_cast<HANDLE>(socket_event_), static_cast<HANDLE>(wake_event_)};
    // A network event is taken back here; the receives and sends that follow arm the next.
    if (::WaitForMultipleObjects(2, events, FALSE, ms) == WAIT_OBJECT_0) {
      ::WSAResetEvent(static_cast<WSAEVENT>(socket_event_));
    }
  }
  // Cleared after the wait so that work queued from now on raises a new wake-up.
  wake_pending_.store(false);
}

size_t PacketSocket::Receive(Datagram* slots, size_t n) {
  const SOCKET s = SocketOf(fd_);
  n = std::min(n, kBatch);
  size_t kept = 0;
  // Bounded by a few skipped errors as well, so that a flood of them cannot hold the loop here.
  for (size_t tries = 0; kept < n && tries < 2 * kBatch; tries++) {
    Datagram& d = slots[kept];
    int code = 0;
    if (coalesced_ != nullptr) {
      base::net_internal::SockAddr from;
      if (coalesced_->Next(s, d.data, &d.len, &from, &code)) {
        std::memcpy(&d.addr.storage, &from.storage, sizeof d.addr.storage);
        d.addr.len = from.len;
        kept++;
        continue;
      }
      // The receives of the coalescing call are not among those that arm the next readable
      // event: a plain one does, taking nothing.
      if (code == WSAEWOULDBLOCK) {
        char none;
        ::recv(s, &none, 0, MSG_PEEK);
      }
    } else {
      d.addr.len = sizeof d.addr.storage;
      int got = ::recvfrom(s, reinterpret_cast<char*>(d.data), kMaxDatagram, 0, d.addr.get(),
                           &d.addr.len);
      if (got >= 0) {
        d.len = static_cast<size_t>(got);
        kept++;
        continue;
      }
      code = ::WSAGetLastError();
    }
    if (PeerRefused(code)) refused_ = true;
    if (SkippableReceiveError(code)) continue;
    break;
  }
  return kept;
}

size_t PacketSocket::Send(Datagram* const* slots, size_t n) {
  const SOCKET s = SocketOf(fd_);
  size_t done = 0;
  while (done < n) {
    Datagram* const* batch = slots + done;
    const Datagram* d = batch[0];
    const sockaddr* to = connected_ ? nullptr : d->addr.get();
    const int to_len = connected_ ? 0 : static_cast<int>(d->addr.len);
    const size_t run =
        segmenting_
            ? base::SegmentRun(
                  n - done, [&](size_t i) { return batch[i]->len; },
                  [&](size_t i) { return connected_ || SameEndpoint(batch[i]->addr, d->addr); },
                  base::net_internal::kMaxSegments, base::net_internal::kMaxSegmentedBytes)
            : 1;
    int code = 0;
    if (run > 1) {
      WSABUF bufs[base::net_internal::kMaxSegments];
      for (size_t i = 0; i < run; i++) {
        bufs[i] = {static_cast<ULONG>(batch[i]->len),
                   const_cast<char*>(reinterpret_cast<const char*>(batch[i]->data))};
      }
      code = base::net_internal::SendSegmented(s, std::span<const WSABUF>(bufs, run),
                                               static_cast<DWORD>(d->len), to, to_len);
      if (code != 0 && base::net_internal::SegmentationRefused(code)) {
        segmenting_ = false;  // a datagram a call from now on
        continue;
      }
    } else {
      const char* data = reinterpret_cast<const char*>(d->data);
      const int len = static_cast<int>(d->len);
      const int sent =
          to == nullptr ? ::send(s, data, len, 0) : ::sendto(s, data, len, 0, to, to_len);
      if (sent < 0) code = ::WSAGetLastError();
    }
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) break;
    if (PeerRefused(code)) refused_ = true;
    // Sent, or refused by the network (unreachable, refused): QUIC recovers.
    done += run;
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
