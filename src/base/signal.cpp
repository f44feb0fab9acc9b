#include "base/signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qev::base {

namespace detail {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> closed{false};  // written under mu
  WaitQueue waiters;                // selects with a DoneCase on this signal
};

}  // namespace detail

DoneSignal::DoneSignal() : state_(std::make_shared<detail::SignalState>()) {}

void DoneSignal::Close() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed.load(std::memory_order_relaxed)) return;
    state_->closed.store(true, std::memory_order_release);
    state_->waiters.DrainClaimed([](detail::WaitNode* n) {
      n->ok = true;
      n->parker->Wake(n->index);
    });
  }
  // After the unlock, so that the woken waiters do not block on the lock again; this handle
  // keeps the state alive meanwhile.
  state_->cv.notify_all();
}

bool DoneSignal::IsClosed() const {
  return state_ && state_->closed.load(std::memory_order_acquire);
}

void DoneSignal::Wait() const {
  if (!state_) {
    // Never closed: block for good, like a select on nothing.
    detail::Parker parker;
    parker.Park();
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->closed.load(std::memory_order_relaxed); });
}

bool DoneSignal::WaitFor(Duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [this] { return state_->closed.load(std::memory_order_relaxed); });
}

std::mutex* DoneCase::Mutex() {
  return state_ ? &state_->mu : nullptr;
}

bool DoneCase::TryLocked() {
  return state_->closed.load(std::memory_order_relaxed);
}

void DoneCase::EnqueueLocked(detail::WaitNode& n) {
  state_->waiters.Push(&n);
}

void DoneCase::DequeueLocked(detail::WaitNode& n) {
  state_->waiters.Remove(&n);
}

}  // namespace qev::base
