// DoneSignal: a one-shot broadcast, like a channel that is closed once and never sent on.
//
// A `DoneSignal` is a cheap shared handle: copies refer to the same signal, so an owner can hand
// it to the tasks it starts and close it to tell them all to stop. `Close` is idempotent; once
// closed, a signal stays closed, and every `Wait`, `WaitFor` and `DoneCase` (in a `Select`)
// returns at once. `Context::Done()` is a DoneSignal too; only its context closes it.
//
// `DoneSignal::Never()` is a signal that is never closed (closing it does nothing); it costs no
// allocation and a select case on it is skipped.
//
// All operations are safe from any number of tasks at once.
#pragma once

#include <memory>

#include "base/duration.h"
#include "base/select.h"

namespace qev::base {

namespace detail {
struct SignalState;
}

class DoneSignal {
 public:
  // A new open signal.
  DoneSignal();
  // A signal that is never closed.
  static DoneSignal Never() { return DoneSignal(nullptr); }

  // Closes the signal and wakes every waiter. Later calls do nothing.
  void Close() const;
  bool IsClosed() const;
  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or `timeout` (real time) has passed; true when closed.
  bool WaitFor(Duration timeout) const;

  // The same signal.
  bool operator==(const DoneSignal& other) const { return state_ == other.state_; }

 private:
  friend class DoneCase;
  explicit DoneSignal(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SignalState> state_;  // nullptr: never closed
};

// A select case that completes when the signal is closed.
class DoneCase final : public detail::CaseBase {
 public:
  explicit DoneCase(DoneSignal signal) : state_(std::move(signal.state_)) {}

  std::mutex* Mutex() override;
  bool TryLocked() override;
  void EnqueueLocked(detail::WaitNode& n) override;
  void DequeueLocked(detail::WaitNode& n) override;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace qev::base
