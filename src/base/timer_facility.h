// The timer facility behind a clock (internal to src/base; use timer.h and clock.h).
//
// One facility serves every timer of one clock from a min-heap ordered by (due time, arming
// order), with one thread that sleeps until the earliest entry is due. Channel timers and
// tickers are fired under the facility's lock (a try-send on a channel of capacity 1), so that
// Stop and Reset can take back a value atomically; callbacks run outside the lock.
//
// Two kinds of time: a real facility keys entries on the monotonic clock and reports wall-clock
// times; a fake one keeps its own time (nanoseconds since the Unix epoch), moved by Advance and
// Set, and fires entries as the time passes them.
//
// A real facility's thread sleeps through its `Sleeper` until the earliest entry's monotonic due
// time: a condition variable on POSIX systems; on Windows an event waited on for the whole
// milliseconds left by the monotonic clock, with the process's timer resolution made fine first
// (timer_resolution.h), since a condition variable there counts down the wall clock on the
// system's 15.6 ms tick. Tests give a sleeper of their own to see the sleeps asked for.
//
// Lock order: facility lock, then channel locks. Nothing is called with the lock held that
// could take it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace qev::base::detail {

struct TimerEntry {
  static constexpr size_t kNotPending = std::numeric_limits<size_t>::max();

  // Fixed when the entry is made.
  Chan<Time> ch{1};          // channel timers and tickers
  std::function<void()> fn;  // callback timers (then ch is never sent on)
  CallbackKind kind = CallbackKind::kMayBlock;

  // Guarded by the facility's lock (TimerFacility::mu_), which an entry cannot name.
  int64_t when = 0;                 // due time in the facility's time base (ns)
  Duration period{0};               // tickers: the period; 0 for one-shot entries
  uint64_t seq = 0;                 // arming order, for ties
  size_t heap_index = kNotPending;  // position in the heap while pending
};

// How a real facility's thread sleeps.
class Sleeper {
 public:
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

  virtual ~Sleeper() = default;
  // Gives `lock` (the facility's) up until Wake or until the steady clock reaches `until_ns`
  // (nanoseconds of its epoch; kNoLimit: no limit), then takes it again. It may return early:
  // the facility looks at its entries and sleeps again.
  virtual void Sleep(std::unique_lock<std::mutex>& lock, int64_t until_ns) = 0;
  // Ends a Sleep in progress. Called with the facility's lock held, so that it cannot fall
  // between the facility's look at its entries and its Sleep.
  virtual void Wake() = 0;
};

// The platform's sleeper.
std::unique_ptr<Sleeper> NewSystemSleeper();

class TimerFacility : public std::enable_shared_from_this<TimerFacility> {
 public:
  // The process's real facility, whose thread is never joined.
  static std::shared_ptr<TimerFacility> NewReal();
  // A real facility that sleeps through `sleeper` and joins its thread in Shutdown (tests).
  static std::shared_ptr<TimerFacility> NewRealWith(std::unique_ptr<Sleeper> sleeper);
  static std::shared_ptr<TimerFacility> NewFake(Time start);
  // `sleeper` for a real facility, none for a fake one.
  TimerFacility(bool fake, Time start, std::unique_ptr<Sleeper> sleeper, bool detach_thread);
  ~TimerFacility();

  // The current time of the clock that this facility serves.
  Time Now() const;

  // Arms e to fire d from now (then every `period` when it is positive), replacing an earlier
  // arming, and takes back a value left in its channel. Returns whether it was pending.
  bool Arm(const std::shared_ptr<TimerEntry>& e, Duration d, Duration period);
  // Disarms e and takes back a value left in its channel. Returns whether it was pending.
  bool Disarm(TimerEntry& e);

  // Fake facilities only.
  void Advance(Duration d);
  void Set(Time t);
  size_t Pending() const;
  bool BlockUntilPending(size_t n, Duration limit) const;
  size_t RunningCallbacks() const;
  bool WaitCallbacks(Duration limit) const;
  // Stops the thread and drops every pending entry; later arms do nothing.
  void Shutdown();

 private:
  int64_t TimeBaseLocked() const REQUIRES(mu_);
  void Run();
  // Gives mu_ up while a callback runs or its task starts, and takes it again.
  void FireLocked(std::shared_ptr<TimerEntry> e) REQUIRES(mu_);
  void CallbackEnded();
  void WaitAdvanceLocked(MutexLock& lock, int64_t target) REQUIRES(mu_);
  bool IdleAtLocked(int64_t target) const REQUIRES(mu_);

  // The heap.
  bool Less(size_t a, size_t b) const REQUIRES(mu_);
  void SwapEntries(size_t a, size_t b) REQUIRES(mu_);
  void SiftUp(size_t i) REQUIRES(mu_);
  void SiftDown(size_t i) REQUIRES(mu_);
  void PushLocked(const std::shared_ptr<TimerEntry>& e) REQUIRES(mu_);
  std::shared_ptr<TimerEntry> PopLocked() REQUIRES(mu_);
  void RemoveLocked(TimerEntry& e) REQUIRES(mu_);

  const bool fake_;
  const std::unique_ptr<Sleeper> sleeper_;  // real: how the thread sleeps
  const bool detach_thread_;                // real: the process's facility, never joined
  mutable base::Mutex mu_;
  std::condition_variable wake_;             // fake: wakes the facility thread
  mutable std::condition_variable changed_;  // fake: wakes Advance, BlockUntil and WaitCallbacks
  std::vector<std::shared_ptr<TimerEntry>> heap_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  // Started under mu_ by the first Arm, which no Arm after Shutdown's stop_ makes; Shutdown
  // joins it without the lock, unless it was detached.
  std::thread thread_;
  std::atomic<int64_t> now_;  // fake: the current time (ns since the epoch); written under mu_
  int64_t target_ GUARDED_BY(mu_) = 0;    // fake: the time that Advance and Set asked for
  bool firing_ GUARDED_BY(mu_) = false;   // a non-blocking callback is running on the thread
  size_t callbacks_ GUARDED_BY(mu_) = 0;  // may-block callbacks running on their own tasks
  // real: the time the thread sleeps until (max: until woken; min: it is not asleep)
  int64_t sleep_until_ GUARDED_BY(mu_) = std::numeric_limits<int64_t>::min();
};

}  // namespace qev::base::detail
