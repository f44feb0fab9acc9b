// The update loop's socket layer on Windows: WSAPoll over the watched sockets and a loopback
// datagram socket for wake-ups, and non-blocking datagram reads and writes one at a time.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/mutex.h"
#include "base/net_socket_win.h"
#include "platform/kcp/socket_io.h"
#include "platform/kcp/socket_io_internal.h"

namespace qev::platform::kcp {
namespace {

using base::net_internal::PeerRefused;
using base::net_internal::SkippableReceiveError;
using base::net_internal::SocketOf;

constexpr size_t kBatch = 64;

class WSAPollPoller : public Poller {
 public:
  // Takes `wake` (see OpenWakeSocket), which it closes.
  explicit WSAPollPoller(SOCKET wake) : wake_(wake) {}
  ~WSAPollPoller() override { ::closesocket(wake_); }

  base::Error Add(int fd, uint64_t token) override {
    base::MutexLock lock(mu_);
    watched_.push_back({SocketOf(fd), token});
    // A wait in progress does not see the new socket until it starts again.
    if (waiting_) Wake();
    return {};
  }

  void Remove(int fd) override {
    base::MutexLock lock(mu_);
    std::erase_if(watched_, [&](const Watched& w) { return w.s == SocketOf(fd); });
    // The caller may close the socket next: a wait that still watches it must end first, so
    // that it never polls a closed (or reused) handle.
    if (!waiting_) return;
    uint64_t round = rounds_;
    Wake();
    ended_.wait(lock.Native(), [&] { return rounds_ != round; });
  }

  void Wait(int timeout_ms, std::vector<uint64_t>& ready) override {
    std::vector<WSAPOLLFD> fds;
    std::vector<uint64_t> tokens;
    {
      base::MutexLock lock(mu_);
      fds.push_back({wake_, POLLRDNORM, 0});
      for (const Watched& w : watched_) {
        fds.push_back({w.s, POLLRDNORM, 0});
        tokens.push_back(w.token);
      }
      waiting_ = true;
    }
    int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    {
      base::MutexLock lock(mu_);
      waiting_ = false;
      rounds_++;
    }
    ended_.notify_all();
    if (n <= 0) return;
    if (fds[0].revents != 0) Drain();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.push_back(tokens[i - 1]);
    }
  }

  void Wake() override {
    char byte = 0;
    ::send(wake_, &byte, 1, 0);
  }

 private:
  struct Watched {
    SOCKET s;
    uint64_t token;
  };

  void Drain() {
    char buf[64];
    while (::recv(wake_, buf, sizeof buf, 0) >= 0) {
    }
  }

  const SOCKET wake_;  // a byte sent on it ends a wait
  base::Mutex mu_;
  std::condition_variable ended_;  // signalled when a wait ends
  std::vector<Watched> watched_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;  // a WSAPoll is in progress
  uint64_t rounds_ GUARDED_BY(mu_) = 0;   // waits ended so far
};

}  // namespace

Poller::NewResult Poller::New() {
  if (base::Error err = base::net_internal::StartWinsock()) return {nullptr, err};
  base::net_internal::WakeSocketResult wake = base::net_internal::OpenWakeSocket();
  if (wake.err) return {nullptr, wake.err};
  return {std::make_unique<WSAPollPoller>(wake.s), {}};
}

ReadResult ReadDatagrams(int fd, std::span<RecvSlot> slots) {
  const SOCKET s = SocketOf(fd);
  size_t count = std::min(slots.size(), kBatch);
  size_t kept = 0;
  ReadResult result;
  // Bounded by the slots and by a few skipped errors, so that a flood of them cannot hold the
  // loop here.
  for (size_t tries = 0; kept < count && tries < 2 * kBatch; ++tries) {
    RecvSlot& slot = slots[kept];
    int from_len = sizeof slot.from.bytes;
    int n = ::recvfrom(s, reinterpret_cast<char*>(slot.buf.data()),
                       static_cast<int>(std::min<size_t>(slot.buf.size(), INT32_MAX)), 0,
                       reinterpret_cast<sockaddr*>(slot.from.bytes), &from_len);
    if (n < 0) {
      int code = ::WSAGetLastError();
      if (PeerRefused(code)) {
        result.refused = true;
        result.refused_at = kept;
      }
      if (SkippableReceiveError(code)) continue;
      break;  // nothing more waiting, or a failure the next read reports again
    }
    slot.from.len = static_cast<uint32_t>(from_len);
    slot.buf = slot.buf.first(static_cast<size_t>(n));
    kept++;
  }
  result.count = kept;
  return result;
}

namespace internal {

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(SocketOf(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

// One datagram a call: Winsock has no call that sends several.
SendOutcome SendSome(int fd, std::span<const std::span<const uint8_t>> datagrams,
                     const RawAddr* to) {
  const SOCKET s = SocketOf(fd);
  const std::span<const uint8_t>& d = datagrams.front();
  const char* data = reinterpret_cast<const char*>(d.data());
  int len = static_cast<int>(std::min<size_t>(d.size(), INT32_MAX));
  int n = to != nullptr ? ::sendto(s, data, len, 0, reinterpret_cast<const sockaddr*>(to->bytes),
                                   static_cast<int>(to->len))
                        : ::send(s, data, len, 0);
  if (n >= 0) return {.sent = 1};
  int code = ::WSAGetLastError();
  return {.full = code == WSAEWOULDBLOCK, .refused = PeerRefused(code)};
}

void AwaitWritable(int fd, int ms) {
  WSAPOLLFD p{SocketOf(fd), POLLWRNORM, 0};
  ::WSAPoll(&p, 1, ms);
}

}  // namespace internal

}  // namespace qev::platform::kcp
