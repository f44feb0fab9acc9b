/*
 * Moves QUIC datagrams in batches over a UDP socket with recvmmsg and sendmmsg, and uses an
 * eventfd to break the loop's wait from other threads. Init must succeed first: it creates the
 * eventfd and finds out whether the socket is connected, which decides if sends carry an address.
 * Receive and Send both note a refused connection in one flag, which the caller takes and clears.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/quic/packet_socket.h"

namespace qev::platform::quic::internal {
namespace {

base::Error Errno(const char* what) {
  return base::NewError(std::string("quic: ") + what + ": " + strerror(errno));
}

}  // namespace

PacketSocket::~PacketSocket() {
  // Still -1 if Init never ran or eventfd failed, so there is nothing to close then.
  if (wake_fd_ >= 0) close(wake_fd_);
  if (owned_ && fd_ >= 0) close(fd_);
}

base::Error PacketSocket::Init() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Errno("eventfd");
  local_.len = sizeof local_.storage;
  if (getsockname(fd_, local_.get(), &local_.len) != 0) return Errno("getsockname");
  SockAddr peer;
  peer.len = sizeof peer.storage;
  // Failure here is no error: it means the socket has no fixed peer, so each send names its
  // destination.
  connected_ = getpeername(fd_, peer.get(), &peer.len) == 0;
  return {};
}

void PacketSocket::Wake() {
  // Wakes that come before the loop clears the flag share one eventfd write and cost no further
  // system call.
  if (wake_pending_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void PacketSocket::Wait(int64_t timeout_ns, bool want_write) {
  pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
  timespec ts{}, *tsp = nullptr;
  // A negative timeout leaves tsp null, which ppoll takes as no limit; 1500000000 ns becomes 1 s
  // and 500000000 ns.
  if (timeout_ns >= 0) {
    ts.tv_sec = timeout_ns / 1000000000;
    ts.tv_nsec = timeout_ns % 1000000000;
    tsp = &ts;
  }
  if (ppoll(fds, 2, tsp, nullptr) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t v;
    // One read resets the counter to zero; otherwise the next wait would return at once.
    [[maybe_unused]] ssize_t n = read(wake_fd_, &v, sizeof v);
  }
  // Cleared after the wait so that work queued from now on raises a new wake-up.
  wake_pending_.store(false);
}

size_t PacketSocket::Receive(Datagram* slots, size_t n) {
  constexpr size_t kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  n = std::min(n, kBatch);
  for (size_t i = 0; i < n; i++) {
    iovs[i] = {slots[i].data, kMaxDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slots[i].addr.storage;
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].addr.storage;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == ECONNREFUSED) refused_ = true;
  if (got <= 0) return 0;
  size_t kept = 0;
  for (int i = 0; i < got; i++) {
    // A cut-off datagram is dropped and later ones move down, so the filled slots stay contiguous:
    // if slot 1 of 3 is truncated, slot 2 is copied into slot 1 and 2 is returned.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    if (kept != static_cast<size_t>(i)) {
      memcpy(slots[kept].data, slots[i].data, msgs[i].msg_len);
      slots[kept].addr = slots[i].addr;
    }
    slots[kept].len = msgs[i].msg_len;
    slots[kept].addr.len = msgs[i].msg_hdr.msg_namelen;
    kept++;
  }
  return kept;
}

// Consecutive datagrams to one address, all of one size but the last (which may be shorter), go
// out as one message with UDP segmentation offload: the kernel cuts them apart, which saves most
// of the per-datagram cost. Without kernel support the socket falls back to one per message.
size_t PacketSocket::Send(Datagram* const* slots, size_t n) {
  constexpr size_t kBatch = 64;
  constexpr size_t kMaxGSOBytes = 60000;
  size_t done = 0;
  while (done < n) {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) char controls[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t counts[kBatch];
    size_t nmsg = 0, nvec = 0;
    for (size_t i = done; i < n && nmsg < kBatch && nvec < kBatch; nmsg++) {
      Datagram* first = slots[i];
      size_t count = 1, bytes = first->len;
      iovs[nvec] = {first->data, first->len};
      // A shorter datagram ends its run, as only the last segment may be short: lengths 1200,
      // 1200, 700, 1200 to one address give a message of three and a message of one. At 1200 bytes
      // each, the byte limit ends a run at 50.
      while (gso_ && i + count < n && nvec + count < kBatch && bytes + first->len <= kMaxGSOBytes &&
             slots[i + count - 1]->len == first->len) {
        Datagram* next = slots[i + count];
        if (next->len > first->len || !SameEndpoint(next->addr, first->addr)) break;
        iovs[nvec + count] = {next->data, next->len};
        bytes += next->len;
        count++;
      }
      mmsghdr& m = msgs[nmsg];
      m = {};
      if (!connected_) {
        m.msg_hdr.msg_name = &first->addr.storage;
        m.msg_hdr.msg_namelen = first->addr.len;
      }
      m.msg_hdr.msg_iov = &iovs[nvec];
      m.msg_hdr.msg_iovlen = count;
      if (count > 1) {
        m.msg_hdr.msg_control = controls[nmsg];
        m.msg_hdr.msg_controllen = sizeof controls[nmsg];
        cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(first->len);
        memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      counts[nmsg] = count;
      nvec += count;
      i += count;
    }
    int sent = sendmmsg(fd_, msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT);
    if (sent < 0) {
      // No room now: the rest stays unsent and is counted in the return value.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
      if (errno == EINTR) continue;
      if (counts[0] > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        gso_ = false;  // no segmentation offload here: send one datagram per message
        continue;
      }
      if (errno == ECONNREFUSED) refused_ = true;
      // sendmmsg fails outright only when its first message does, so just that message's datagrams
      // are skipped. A later failure shows as a short count, and the next round starts with the
      // failing message.
      done += counts[0];  // this message cannot go out (unreachable, refused): QUIC recovers
      continue;
    }
    for (int k = 0; k < sent; k++) done += counts[k];
  }
  // The number still unsent, not the number sent; skipped datagrams count as done.
  return n - done;
}

void PacketSocket::SendOne(const uint8_t* data, size_t len, const SockAddr& to) {
  [[maybe_unused]] ssize_t n = connected_ ? send(fd_, data, len, MSG_DONTWAIT)
                                          : sendto(fd_, data, len, MSG_DONTWAIT, to.get(), to.len);
}

}  // namespace qev::platform::quic::internal
