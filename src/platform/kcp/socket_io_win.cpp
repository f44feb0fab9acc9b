// The update loop's socket layer on Windows: WSAPoll over the watched sockets and a loopback
// datagram socket for wake-ups, and non-blocking datagram reads and writes: coalesced receives
// and segmented sends where the system offers them (base/udp_offload_win.h), else one datagram a
// call.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/mutex.h"
#include "base/net_socket_win.h"
#include "base/timer_resolution.h"
#include "base/udp_offload_win.h"
#include "base/udp_segments.h"
#include "platform/kcp/socket_io.h"
#include "platform/kcp/socket_io_internal.h"

namespace qev::platform::kcp {
namespace {

using base::net_internal::PeerRefused;
using base::net_internal::SkippableReceiveError;
using base::net_internal::SocketOf;

constexpr size_t kBatch = 64;

using base::net_internal::CoalescedReceiver;

// What the system offers the watched sockets: segmented sends, and coalesced receives with a
// reader that keeps what a receive held beyond the slots of one read for the next. Entered by the
// poller's Add, removed by its Remove; used by the datagram functions and the poller's Wait. A
// socket the loop does not watch is read and written a datagram a call.
class Offloads {
 public:
  struct Socket {
    std::atomic<bool> segmenting{false};
    std::unique_ptr<CoalescedReceiver> receiver;  // set while its receives are coalesced
  };

  static Offloads& Get() {
    static Offloads* offloads = new Offloads;  // lives as long as the process
    return *offloads;
  }
  void Add(SOCKET s) {
    auto entry = std::make_shared<Socket>();
    entry->segmenting = base::net_internal::CanSegmentSends(s);
    if (CoalescedReceiver::Enable(s)) entry->receiver = std::make_unique<CoalescedReceiver>();
    base::MutexLock lock(mu_);
    by_socket_[s] = std::move(entry);
  }
  void Remove(SOCKET s) {
    std::shared_ptr<Socket> entry;
    {
      base::MutexLock lock(mu_);
      auto it = by_socket_.find(s);
      if (it == by_socket_.end()) return;
      entry = std::move(it->second);
      by_socket_.erase(it);
    }
    if (entry->receiver) CoalescedReceiver::Disable(s);
  }
  std::shared_ptr<Socket> Find(SOCKET s) {
    base::MutexLock lock(mu_);
    auto it = by_socket_.find(s);
    return it == by_socket_.end() ? nullptr : it->second;
  }
  // Whether `s` has datagrams left of an earlier receive.
  bool Pending(SOCKET s) {
    std::shared_ptr<Socket> entry = Find(s);
    return entry != nullptr && entry->receiver != nullptr && entry->receiver->pending();
  }

 private:
  base::Mutex mu_;
  std::unordered_map<SOCKET, std::shared_ptr<Socket>> by_socket_ GUARDED_BY(mu_);
};

class WSAPollPoller : public Poller {
 public:
  // Takes `wake` (see OpenWakeSocket), which it closes.
  explicit WSAPollPoller(SOCKET wake) : wake_(wake) {}
  ~WSAPollPoller() override { ::closesocket(wake_); }

  base::Error Add(int fd, uint64_t token) override {
    Offloads::Get().Add(SocketOf(fd));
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
    if (waiting_) {
      uint64_t round = rounds_;
      Wake();
      ended_.wait(lock.Native(), [&] { return rounds_ != round; });
    }
    Offloads::Get().Remove(SocketOf(fd));
  }

  void Wait(int timeout_ms, std::vector<uint64_t>& ready) override {
    std::vector<WSAPOLLFD> fds;
    std::vector<uint64_t> tokens;
    std::vector<bool> pending;  // datagrams left of a coalesced receive: ready whatever polls say
    {
      base::MutexLock lock(mu_);
      fds.push_back({wake_, POLLRDNORM, 0});
      for (const Watched& w : watched_) {
        fds.push_back({w.s, POLLRDNORM, 0});
        tokens.push_back(w.token);
        pending.push_back(Offloads::Get().Pending(w.s));
        if (pending.back()) timeout_ms = 0;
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
    if (n > 0 && fds[0].revents != 0) Drain();
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((n > 0 && fds[i].revents != 0) || pending[i - 1]) ready.push_back(tokens[i - 1]);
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
  base::EnsureFineTimerResolution();  // the loop's waits end on the fine tick
  if (base::Error err = base::net_internal::StartWinsock()) return {nullptr, err};
  base::net_internal::WakeSocketResult wake = base::net_internal::OpenWakeSocket();
  if (wake.err) return {nullptr, wake.err};
  return {std::make_unique<WSAPollPoller>(wake.s), {}};
}

ReadResult ReadDatagrams(int fd, std::span<RecvSlot> slots) {
  const SOCKET s = SocketOf(fd);
  const std::shared_ptr<Offloads::Socket> offload = Offloads::Get().Find(s);
  CoalescedReceiver* coalesced = offload != nullptr ? offload->receiver.get() : nullptr;
  size_t count = std::min(slots.size(), kBatch);
  size_t kept = 0;
  ReadResult result;
  // Bounded by the slots and by a few skipped errors, so that a flood of them cannot hold the
  // loop here.
  for (size_t tries = 0; kept < count && tries < 2 * kBatch; ++tries) {
    RecvSlot& slot = slots[kept];
    int code = 0;
    if (coalesced != nullptr) {
      size_t n = 0;
      base::net_internal::SockAddr from;
      if (coalesced->Next(s, slot.buf, &n, &from, &code)) {
        std::memcpy(slot.from.bytes, &from.storage,
                    std::min<size_t>(from.len, sizeof slot.from.bytes));
        slot.from.len = static_cast<uint32_t>(from.len);
        slot.buf = slot.buf.first(n);
        kept++;
        continue;
      }
    } else {
      int from_len = sizeof slot.from.bytes;
      int n = ::recvfrom(s, reinterpret_cast<char*>(slot.buf.data()),
                         static_cast<int>(std::min<size_t>(slot.buf.size(), INT32_MAX)), 0,
                         reinterpret_cast<sockaddr*>(slot.from.bytes), &from_len);
      if (n >= 0) {
        slot.from.len = static_cast<uint32_t>(from_len);
        slot.buf = slot.buf.first(static_cast<size_t>(n));
        kept++;
        continue;
      }
      code = ::WSAGetLastError();
    }
    if (PeerRefused(code)) {
      result.refused = true;
      result.refused_at = kept;
    }
    if (SkippableReceiveError(code)) continue;
    break;  // nothing more waiting, or a failure the next read reports again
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

// A run of datagrams of one size (the last may be shorter) in one segmented send where the
// system offers it, else one datagram a call.
SendOutcome SendSome(int fd, std::span<const std::span<const uint8_t>> datagrams,
                     const RawAddr* to) {
  const SOCKET s = SocketOf(fd);
  const sockaddr* addr = to != nullptr ? reinterpret_cast<const sockaddr*>(to->bytes) : nullptr;
  const int addr_len = to != nullptr ? static_cast<int>(to->len) : 0;
  const std::shared_ptr<Offloads::Socket> offload = Offloads::Get().Find(s);
  const size_t run = offload == nullptr || !offload->segmenting.load(std::memory_order_relaxed)
                         ? 1
                         : base::SegmentRun(
                               datagrams.size(), [&](size_t i) { return datagrams[i].size(); },
                               [](size_t) { return true; }, base::net_internal::kMaxSegments,
                               base::net_internal::kMaxSegmentedBytes);
  if (run > 1) {
    WSABUF bufs[base::net_internal::kMaxSegments];
    for (size_t i = 0; i < run; ++i) {
      bufs[i] = {static_cast<ULONG>(datagrams[i].size()),
                 const_cast<char*>(reinterpret_cast<const char*>(datagrams[i].data()))};
    }
    const int code =
        base::net_internal::SendSegmented(s, std::span<const WSABUF>(bufs, run),
                                          static_cast<DWORD>(datagrams[0].size()), addr, addr_len);
    if (code == 0) return {.sent = run};
    if (!base::net_internal::SegmentationRefused(code)) {
      return {.full = code == WSAEWOULDBLOCK, .refused = PeerRefused(code)};
    }
    offload->segmenting.store(false, std::memory_order_relaxed);  // a datagram a call from now on
  }
  const std::span<const uint8_t>& d = datagrams.front();
  const char* data = reinterpret_cast<const char*>(d.data());
  int len = static_cast<int>(std::min<size_t>(d.size(), INT32_MAX));
  int n = addr != nullptr ? ::sendto(s, data, len, 0, addr, addr_len) : ::send(s, data, len, 0);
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
