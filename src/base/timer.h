// Timers, tickers and delayed callbacks, served by the timer facility of a clock (clock.h).
//
// One facility thread per clock serves every timer made on it from a min-heap; a pending timer
// costs no thread.
//
//   - `NewTimer(d)`: after d, the time of the firing is sent on `C()` (capacity 1).
//   - `NewTicker(d)`: every d, the time is sent on `C()` (capacity 1); ticks that a slow receiver
//     missed are dropped, and the ticker keeps its rhythm.
//   - `AfterFunc(d, fn)`: after d, runs fn. By default fn may block and runs on a task of its
//     own; `CallbackKind::kNonBlocking` runs it on the facility thread, which suits short actions
//     that never wait (closing a signal, cancelling a context) and must not block, or every timer
//     of the clock waits with it.
//
// `Stop` and `Reset` leave no stale value behind: a time that was sent on `C()` and not yet
// received is taken back, so after them `C()` only receives for the new arming. `Stop` and
// `Reset` of a `Timer` return whether the timer was pending (armed and not yet fired or stopped).
// Stopping a callback that is already running does not wait for it.
//
// `Timer` and `Ticker` are cheap shared handles; dropping every handle does not stop a pending
// timer (an `AfterFunc` still runs). All operations are safe from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"

namespace qev::base {

namespace detail {
struct TimerEntry;
}

enum class CallbackKind {
  kMayBlock,     // runs on a task of its own
  kNonBlocking,  // runs on the facility thread
};

class Timer {
 public:
  // A timer on the real clock that is not armed; `Reset` arms it.
  Timer();

  // Receives the time of each firing. Never receives for an AfterFunc timer.
  Chan<Time> C() const { return ch_; }
  // Disarms the timer. True when it was pending.
  bool Stop();
  // Arms the timer to fire after d from now (d <= 0: at once), replacing any earlier arming.
  // True when it was pending.
  bool Reset(Duration d);

 private:
  friend Timer NewTimer(Duration, Clock*);
  friend Timer AfterFunc(Duration, std::function<void()>, Clock*, CallbackKind);
  Timer(std::shared_ptr<detail::TimerFacility> facility, std::shared_ptr<detail::TimerEntry> entry);

  std::shared_ptr<detail::TimerFacility> facility_;
  std::shared_ptr<detail::TimerEntry> entry_;
  Chan<Time> ch_;
};

class Ticker {
 public:
  Chan<Time> C() const { return ch_; }
  // Stops the ticks.
  void Stop();
  // Restarts the ticks with period d, the first one d from now. d must be positive.
  void Reset(Duration d);

 private:
  friend Ticker NewTicker(Duration, Clock*);
  Ticker(std::shared_ptr<detail::TimerFacility> facility,
         std::shared_ptr<detail::TimerEntry> entry);

  std::shared_ptr<detail::TimerFacility> facility_;
  std::shared_ptr<detail::TimerEntry> entry_;
  Chan<Time> ch_;
};

// A timer that fires once after d.
Timer NewTimer(Duration d, Clock* clock = nullptr);

// A ticker with period d. A period that is not positive is a programming error and ends the
// process with a message.
Ticker NewTicker(Duration d, Clock* clock = nullptr);

// Runs fn once after d; the timer's Stop cancels it, Reset re-arms it.
Timer AfterFunc(Duration d, std::function<void()> fn, Clock* clock = nullptr,
                CallbackKind kind = CallbackKind::kMayBlock);

}  // namespace qev::base
