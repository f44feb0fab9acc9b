// Chan<T>: a bounded channel between tasks, with close.
//
// A `Chan<T>` is a cheap shared handle: copies refer to the same channel. Its capacity is fixed
// when it is made; capacity 0 is a rendezvous, where a send waits for a receiver and hands the
// value over directly.
//
//   - `Send` blocks while the buffer is full (or, for capacity 0, until a receiver takes the
//     value). It returns false when the channel is closed, also when the close happens while it
//     is blocked; the value is then dropped.
//   - `Recv` blocks until a value is there. It returns nullopt only when the channel is closed
//     and every buffered value has been received.
//   - `TrySend` and `TryRecv` never block. For capacity 0, `TrySend` succeeds only when a
//     receiver (a `Recv` or a select with a `RecvCase`) is waiting.
//   - `Close` is idempotent; blocked senders fail, blocked receivers get nullopt once drained.
//   - `RecvCase` and `SendCase` take part in a `Select` (select.h).
//
// Values are moved in and out. All operations are safe from any number of tasks at once.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/select.h"

namespace qev::base {

namespace detail {

template <class T>
struct ChanState {
  explicit ChanState(size_t capacity) : cap(capacity) {}

  // With mu held: receives into *out if that would not block (nullopt when closed and drained).
  bool TryRecvLocked(std::optional<T>* out) {
    if (WaitNode* s = sendq.PopClaimed()) {
      T* src = static_cast<T*>(s->elem);
      if (cap == 0) {
        out->emplace(std::move(*src));
      } else {
        // The buffer is full: take its head and let the sender's value join at the tail.
        out->emplace(std::move(buf.front()));
        buf.pop_front();
        buf.push_back(std::move(*src));
      }
      s->ok = true;
      s->parker->Wake(s->index);
      return true;
    }
    if (!buf.empty()) {
      out->emplace(std::move(buf.front()));
      buf.pop_front();
      return true;
    }
    if (closed) {
      out->reset();
      return true;
    }
    return false;
  }

  // With mu held: sends v if that would not block; *sent tells whether it went (false: closed).
  // v is moved from only when it was sent.
  bool TrySendLocked(T& v, bool* sent) {
    if (closed) {
      *sent = false;
      return true;
    }
    if (WaitNode* r = recvq.PopClaimed()) {
      static_cast<std::optional<T>*>(r->elem)->emplace(std::move(v));
      r->ok = true;
      r->parker->Wake(r->index);
      *sent = true;
      return true;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      *sent = true;
      return true;
    }
    return false;
  }

  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    recvq.DrainClaimed([](WaitNode* n) {
      static_cast<std::optional<T>*>(n->elem)->reset();
      n->ok = false;
      n->parker->Wake(n->index);
    });
    sendq.DrainClaimed([](WaitNode* n) {
      n->ok = false;
      n->parker->Wake(n->index);
    });
  }

  std::mutex mu;
  const size_t cap;
  std::deque<T> buf;
  bool closed = false;
  WaitQueue recvq;  // blocked receivers; elem is a std::optional<T>*
  WaitQueue sendq;  // blocked senders; elem is a T*
};

}  // namespace detail

template <class T>
class Chan {
 public:
  // A new channel that buffers up to `capacity` values (0: rendezvous).
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Sends v, blocking while the channel is full. False when the channel is (or gets) closed.
  bool Send(T v) {
    std::unique_lock lock(s_->mu);
    bool sent = false;
    if (s_->TrySendLocked(v, &sent)) return sent;
    return detail::WaitOn(lock, s_->sendq, &v);
  }

  // Receives a value, blocking until there is one; nullopt when closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    std::unique_lock lock(s_->mu);
    if (s_->TryRecvLocked(&out)) return out;
    detail::WaitOn(lock, s_->recvq, &out);
    return out;
  }

  // Sends v if that does not block; false when full, closed, or (capacity 0) no receiver waits.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    bool sent = false;
    return s_->TrySendLocked(v, &sent) && sent;
  }

  // Receives a value if one is there without blocking. *closed (when given) tells whether the
  // channel is closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::optional<T> out;
    std::lock_guard lock(s_->mu);
    bool done = s_->TryRecvLocked(&out);
    if (closed) *closed = done && !out.has_value();
    return out;
  }

  void Close() const { s_->Close(); }

  // The number of buffered values.
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

  // The same channel.
  bool operator==(const Chan& other) const { return s_ == other.s_; }

 private:
  template <class U>
  friend class RecvCase;
  template <class U>
  friend class SendCase;
  std::shared_ptr<detail::ChanState<T>> s_;
};

// A select case that receives from a channel into *out (nullopt: closed and drained). With no
// `out`, the value is dropped.
template <class T>
class RecvCase final : public detail::CaseBase {
 public:
  explicit RecvCase(const Chan<T>& ch, std::optional<T>* out = nullptr)
      : s_(ch.s_), out_(out ? out : &local_) {}

  std::mutex* Mutex() override { return &s_->mu; }
  bool TryLocked() override { return s_->TryRecvLocked(out_); }
  void EnqueueLocked(detail::WaitNode& n) override {
    n.elem = out_;
    s_->recvq.Push(&n);
  }
  void DequeueLocked(detail::WaitNode& n) override { s_->recvq.Remove(&n); }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
  std::optional<T>* out_;
  std::optional<T> local_;
};

// A select case that sends `value` on a channel. It completes also when the channel is closed;
// *sent (when given) tells whether the value went. A value that was not sent is dropped.
template <class T>
class SendCase final : public detail::CaseBase {
 public:
  SendCase(const Chan<T>& ch, std::type_identity_t<T> value, bool* sent = nullptr)
      : s_(ch.s_), value_(std::move(value)), sent_(sent) {}

  std::mutex* Mutex() override { return &s_->mu; }
  bool TryLocked() override {
    bool sent = false;
    if (!s_->TrySendLocked(value_, &sent)) return false;
    if (sent_) *sent_ = sent;
    return true;
  }
  void EnqueueLocked(detail::WaitNode& n) override {
    n.elem = &value_;
    s_->sendq.Push(&n);
  }
  void DequeueLocked(detail::WaitNode& n) override { s_->sendq.Remove(&n); }
  void Finish(const detail::WaitNode& n) override {
    if (sent_) *sent_ = n.ok;
  }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
  T value_;
  bool* sent_;
};

}  // namespace qev::base
