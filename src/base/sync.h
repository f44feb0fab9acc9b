// The concurrency kit: channels (chan.h), done signals (signal.h), select (select.h), and here
// the wait group and once.
//
// `WaitGroup` counts tasks that an owner waits for: `Add` before starting them, `Done` from each
// as it ends, `Wait` in the owner. A count below zero is a programming error and ends the
// process with a message. `Once` runs a function a single time however many tasks call `Do`;
// the others wait until that run has ended. Both are safe from any number of tasks at once and
// are not copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/chan.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"

namespace qev::base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero or `timeout` (real time) has passed; true when zero.
  bool WaitFor(Duration timeout);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs fn unless a call of Do has run it already (also one that ended by an exception).
  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    base::MutexLock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  base::Mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace qev::base
