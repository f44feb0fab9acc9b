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

namespace qev::platform::kcp {
namespace {

using base::net_internal::SockAddr;

constexpr uint64_t kWakeToken = ~uint64_t{0};
constexpr size_t kBatch = 64;
constexpr int kSendWaitMs = 20;

class EpollPoller : public Poller {
 public:
  EpollPoller(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}
  ~EpollPoller() override {
    close(wakefd_);
    close(epfd_);
  }

  base::Error Add(int fd, uint64_t token) override {
    epoll_event ev{};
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
    int n = epoll_wait(epfd_, events, kBatch, timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeToken) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wakefd_, &count, sizeof count);
      } else {
        ready.push_back(events[i].data.u64);
      }
    }
  }
  void Wake() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wakefd_, &one, sizeof one);
  }

 private:
  const int epfd_;
  const int wakefd_;
};

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

}  // namespace

Poller::NewResult Poller::New() {
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return {nullptr, base::net_internal::SyscallErr("epoll_create1", errno)};
  int wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd < 0) {
    int err = errno;
    close(epfd);
    return {nullptr, base::net_internal::SyscallErr("eventfd", err)};
  }
  auto poller = std::make_unique<EpollPoller>(epfd, wakefd);
  if (base::Error err = poller->Add(wakefd, kWakeToken)) return {nullptr, err};
  return {std::move(poller), {}};
}

std::optional<RawAddr> ToRawAddr(int fd, const base::UDPAddr& addr) {
  std::optional<SockAddr> sa = base::net_internal::ToSockAddr(addr, SocketFamily(fd));
  if (!sa || sa->len > sizeof(RawAddr::bytes)) return std::nullopt;
  RawAddr raw;
  std::memcpy(raw.bytes, &sa->storage, sa->len);
  raw.len = sa->len;
  return raw;
}

base::UDPAddr FromRawAddr(const RawAddr& raw) {
  SockAddr sa;
  std::memcpy(&sa.storage, raw.bytes, std::min<size_t>(raw.len, sizeof sa.storage));
  sa.len = raw.len;
  return base::net_internal::FromSockAddr(sa);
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
  size_t kept = 0;
  for (int i = 0; i < n; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we send
    RecvSlot& slot = slots[kept];
    if (static_cast<size_t>(i) != kept) {
      std::memmove(slot.buf.data(), slots[i].buf.data(), msgs[i].msg_len);
      slot.from = slots[i].from;
    }
    slot.from.len = msgs[i].msg_hdr.msg_namelen;
    slot.buf = slot.buf.first(msgs[i].msg_len);
    kept++;
  }
  return {.count = kept};
}

bool WriteDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams,
                    const RawAddr* to) {
  bool waited = false;
  bool refused = false;
  while (!datagrams.empty()) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
      // The socket buffer is full: give the system a moment to drain it rather than drop a
      // whole window's burst.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, kSendWaitMs);
      waited = true;
      continue;
    }
    // A datagram the system still refuses (no room, an ICMP error reported late) is skipped
    // like a lost one: KCP resends what matters.
    if (n < 0 && errno == ECONNREFUSED) refused = true;
    waited = false;
    size_t done = n > 0 ? static_cast<size_t>(n) : 1;
    datagrams = datagrams.subspan(done);
  }
  return refused;
}

}  // namespace qev::platform::kcp
