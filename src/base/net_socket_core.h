// The parts of a socket core that are the same on every platform (net_socket_posix.h and
// net_socket_win.h build on them): the count of the calls that use the system's handle, which
// must stay open while a call on another task may still use it after a Close, and the deadline
// of one direction. Both are safe from any number of tasks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/conn.h"
#include "base/time.h"

namespace qev::base::net_internal {

// Counts the calls using a socket's handle and marks the socket closed. The handle stays open
// while a use lasts and goes when the last use of a closed socket ends (Release says when).
// A Close must itself hold a use while it marks the socket, so that its own end is that moment
// when no other use lasts.
class UseCount {
 public:
  // Begins a use; false once the socket is closed.
  bool Acquire() {
    uint64_t s = state_.fetch_add(1, std::memory_order_acq_rel);
    if ((s & kClosedBit) == 0) return true;
    // Refused: the last use before it, the closer's own, has released the handles already.
    state_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  // Ends a use; true when it was the last one of a closed socket: the handles go now.
  [[nodiscard]] bool Release() {
    return state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosedBit;
  }
  // Marks the socket closed; true for the first call only.
  bool MarkClosed() {
    return (state_.fetch_or(kClosedBit, std::memory_order_acq_rel) & kClosedBit) == 0;
  }
  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosedBit) != 0; }
  // The number of live uses (a refused Acquire counts for a moment).
  uint64_t live() const { return state_.load(std::memory_order_acquire) & ~kClosedBit; }

 private:
  static constexpr uint64_t kClosedBit = uint64_t{1} << 63;
  std::atomic<uint64_t> state_{0};  // kClosedBit | number of live uses
};

// One use of socket `S` (a class with Acquire and Release) for as long as it lives.
template <class S>
class SocketUse {
 public:
  explicit SocketUse(S& s) : s_(s), ok_(s.Acquire()) {}
  ~SocketUse() {
    if (ok_) s_.Release();
  }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  S& s_;
  bool ok_;
};

// The deadline of one direction of a socket.
class Deadline {
 public:
  // Sets it to `t` (a zero Time: none; any time before 1970 is simply in the past). True when
  // a waiter must be woken now: it waits until the deadline it saw and then looks again, so only
  // a deadline earlier than that one needs a wake-up; moving it later or clearing it costs none.
  bool Set(Time t) {
    int64_t ns = IsZero(t) ? 0 : std::max<int64_t>(UnixNano(t), 1);
    int64_t old = ns_.exchange(ns, std::memory_order_acq_rel);
    return ns != 0 && (old == 0 || ns < old);
  }
  // kErrTimeout once it has passed.
  Error Check() const {
    int64_t d = ns_.load(std::memory_order_acquire);
    if (d != 0 && UnixNano(Now()) >= d) return kErrTimeout;
    return {};
  }
  // The nanoseconds left, or -1 for no deadline; 0 once it has passed.
  int64_t Left() const {
    int64_t d = ns_.load(std::memory_order_acquire);
    if (d == 0) return -1;
    return std::max<int64_t>(d - UnixNano(Now()), 0);
  }

 private:
  std::atomic<int64_t> ns_{0};  // Unix nanoseconds; 0 = none
};

}  // namespace qev::base::net_internal
