// Clocks: where the time comes from, and who serves the timers.
//
// `Clock` is the injectable time source: `Now` and `Since`, and the timer facility that serves
// the timers, tickers, `AfterFunc` callbacks and deadline contexts made on it (timer.h,
// context.h take a `Clock*`; nullptr means the real clock). `RealClock()` is the wall clock; its
// timers run on one facility thread for the whole process, keyed on the monotonic clock, so a
// pending timer costs no thread and a step of the wall clock does not disturb it.
//
// `FakeClock` is for tests: its time moves only with `Advance` and `Set`. Timers made on it fire
// when the fake time passes them, in time order (ties in the order they were armed), before
// `Advance` returns; while one fires, `Now()` reads its time. Non-blocking callbacks run on the
// fake clock's facility thread; callbacks that may block run on tasks of their own, which
// `WaitCallbacks` waits for. `BlockUntilWaiters(n)` lets a test wait until the code under test
// has armed its timers. A timer armed for now or the past fires at once, without an Advance
// (`Advance(Duration::zero())` returns once it has).
//
//   FakeClock clock;
//   Timer t = NewTimer(std::chrono::seconds(2), &clock);
//   clock.Advance(std::chrono::seconds(2));   // t.C() now holds the fake time of the firing
//
// Clocks are safe from any number of tasks at once. A clock must outlive the timers, tickers and
// contexts made on it (a fake clock's timers stop firing once it is destroyed). Do not call
// Advance or Set from a non-blocking callback of the same fake clock.
#pragma once

#include <cstddef>
#include <memory>

#include "base/duration.h"
#include "base/time.h"

namespace qev::base {

namespace detail {
class TimerFacility;
}

class Clock {
 public:
  virtual ~Clock() = default;

  // The current time.
  virtual Time Now() const = 0;
  // The time that has passed since t (negative when t lies in the future).
  virtual Duration Since(Time t) const { return Now() - t; }

  // The timer facility of this clock. A clock without one of its own is served by the real
  // clock's, so its timers run in real time.
  virtual std::shared_ptr<detail::TimerFacility> Facility() const;
};

// The wall clock. Lives for the whole process.
Clock& RealClock();

// `clock`, or the real clock when it is nullptr.
inline Clock& ClockOrReal(Clock* clock) {
  return clock ? *clock : RealClock();
}

class FakeClock final : public Clock {
 public:
  // A fake clock that reads `start` (by default 2023-01-01 00:00:00 UTC) until it is moved.
  explicit FakeClock(Time start = FromUnixNano(1672531200LL * 1000000000LL));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  std::shared_ptr<detail::TimerFacility> Facility() const override;

  // Moves the time forward by d (a negative d does nothing), firing every timer that falls due
  // in time order. Returns when they have fired and their non-blocking callbacks have run.
  void Advance(Duration d);
  // Moves the time to t: forward like Advance; backward without firing anything.
  void Set(Time t);

  // The number of armed timers, tickers, callbacks and deadlines.
  size_t PendingTimers() const;
  // Waits until at least n timers are armed, or `limit` of real time has passed (a watchdog for
  // tests). True when they are.
  bool BlockUntilWaiters(size_t n, Duration limit = std::chrono::seconds(30)) const;
  // The number of may-block callbacks that are running on their own tasks.
  size_t RunningCallbacks() const;
  // Waits until no may-block callback is running, or `limit` of real time has passed. True when
  // none is.
  bool WaitCallbacks(Duration limit = std::chrono::seconds(30)) const;

 private:
  std::shared_ptr<detail::TimerFacility> facility_;
};

}  // namespace qev::base
