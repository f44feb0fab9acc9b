// The update loop's socket layer on POSIX systems: epoll over the watched sockets and an eventfd
// for wake-ups, and datagram reads and writes in batches (recvmmsg, sendmmsg).
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/net_socket_posix.h"
#include "platform/kcp/socket_io.h"
#include "platform/kcp/socket_io_internal.h"

namespace qev::platform::kcp {
namespace {

// Wait tells wake-ups from sockets by this value alone, so a socket added under it would never be
// reported as ready.
constexpr uint64_t kWakeToken = ~uint64_t{0};
// Caps one system call and sizes the stack arrays. Longer input is cut, not refused: of 100
// datagrams to send, 64 go first and the write loop calls again with the other 36.
constexpr size_t kBatch = 64;

// Keeps no list of sockets and takes no lock: the kernel's epoll set is the only shared state, so
// other threads may change it during a Wait. It owns its two descriptors, not the watched sockets.
class EpollPoller : public Poller {
 public:
  EpollPoller(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}
  ~EpollPoller() override {
    close(wakefd_);
    close(epfd_);
  }

  base::Error Add(int fd, uint64_t token) override {
    epoll_event ev{};
    // Level-triggered, since EPOLLET is not set: a socket with datagrams left unread is reported
    // again by the next Wait.
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::net_internal::SyscallErr("epoll_ctl", errno);
    }
    return {};
  }
  void Remove(int fd) override { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

  void Wait(int timeout_ms, std::vector<uint64_t>& ready) override {
    epoll_event events[kBatch];
    // On failure, such as a signal, n is -1 and the loop below adds nothing, just like a timeout.
    int n = epoll_wait(epfd_, events, kBatch, timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeToken) {
        uint64_t count;
        // The read resets the counter, so several Wakes end as one; left unread, it would end
        // every later Wait at once.
        [[maybe_unused]] ssize_t r = read(wakefd_, &count, sizeof count);
      } else {
        ready.push_back(events[i].data.u64);
      }
    }
  }
  void Wake() override {
    uint64_t one = 1;
    // The count stays until it is read, so a Wake that comes before the Wait is not lost.
    [[maybe_unused]] ssize_t r = write(wakefd_, &one, sizeof one);
  }

 private:
  const int epfd_;
  const int wakefd_;
};

}  // namespace

Poller::NewResult Poller::New() {
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return {nullptr, base::net_internal::SyscallErr("epoll_create1", errno)};
  int wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(epfd);
    return {nullptr, base::net_internal::SyscallErr("eventfd", err)};
  }
  auto poller = std::make_unique<EpollPoller>(epfd, wakefd);
  // The poller already owns both descriptors, so its destructor closes them if this fails.
  if (base::Error err = poller->Add(wakefd, kWakeToken)) return {nullptr, err};
  return {std::move(poller), {}};
}

ReadResult ReadDatagrams(int fd, std::span<RecvSlot> slots) {
  size_t count = std::min(slots.size(), kBatch);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = slots[i].from.bytes;
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.bytes;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // The system hands out a socket's pending error before its datagrams, and once: a report met
  // after some datagrams waits for the next call.
  if (n < 0) return {.count = 0, .refused = errno == ECONNREFUSED};
  // Kept datagrams are packed to the front: if the second of three is truncated, the third moves
  // to slot 1 and the count is 2.
  size_t kept = 0;
  for (int i = 0; i < n; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we send
    RecvSlot& slot = slots[kept];
    if (static_cast<size_t>(i) != kept) {
      std::memmove(slot.buf.data(), slots[i].buf.data(), msgs[i].msg_len);
      slot.from = slots[i].from;
    }
    // Set after the copy above, which brings the other slot's old length along.
    slot.from.len = msgs[i].msg_hdr.msg_namelen;
    // This shrinks the caller's span, so its full room must be set again before the slot is
    // reused.
    slot.buf = slot.buf.first(msgs[i].msg_len);
    kept++;
  }
  return {.count = kept};
}

namespace internal {

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

SendOutcome SendSome(int fd, std::span<const std::span<const uint8_t>> datagrams,
                     const RawAddr* to) {
  size_t count = std::min(datagrams.size(), kBatch);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (to != nullptr) {
      msgs[i].msg_hdr.msg_name = const_cast<uint8_t*>(to->bytes);
      msgs[i].msg_hdr.msg_namelen = to->len;
    }
  }
  int n = sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT);
  // An error shows only when the first datagram fails. If the third of ten fails, this returns 2
  // and the next call starts at the third.
  if (n >= 0) return {.sent = static_cast<size_t>(n)};
  return {.interrupted = errno == EINTR,
          .full = errno == EAGAIN || errno == EWOULDBLOCK,
          .refused = errno == ECONNREFUSED};
}

void AwaitWritable(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  // The result can be ignored, because the write loop sends again and finds out whether there is
  // room.
  poll(&p, 1, ms);
}

}  // namespace internal

}  // namespace qev::platform::kcp
