// Pacing of repeating work: how long to wait before the next run (back-off managers), and loops
// that run a function again and again with those waits until it is done or a stop signal fires.
//
// The fast back-off manager grows the wait geometrically after failures, adds random jitter and
// caps it, and allows a few quick retries per time window. `BackoffUntil` and `Until` run on the
// caller's task and block it; they start no task of their own. A run under way is never
// interrupted: the stop signal is seen before a run starts and while waiting.
//
// Waits come from the timers of the given clock (nullptr: the real clock) and jitter from the
// process-wide random source (base/random.h), so tests drive both. A manager holds the state of
// one loop and is not safe for concurrent use; the loops may be stopped from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"

namespace qev::util::wait {

class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  // The wait before the next run, given the previous wait and whether the previous run failed.
  virtual base::Duration Backoff(base::Duration previous, bool previous_failed) = 0;
};

// A function used as a manager.
class BackoffFunc : public BackoffManager {
 public:
  explicit BackoffFunc(std::function<base::Duration(base::Duration, bool)> fn)
      : fn_(std::move(fn)) {}
  base::Duration Backoff(base::Duration previous, bool previous_failed) override {
    return fn_(previous, previous_failed);
  }

 private:
  std::function<base::Duration(base::Duration, bool)> fn_;
};

struct FastBackoffOptions {
  // The wait on the first call and after every run that did not fail.
  base::Duration Duration{0};
  // Multiplier of the wait after a failure; 0 means none.
  double Factor = 0;
  // Largest random share added to a failure wait; 0 or less means none.
  double Jitter = 0;
  // Cap on failure waits; 0 or less means none.
  base::Duration MaxDuration{0};
  // Base of the first failure in a row; 0 means the previous wait.
  base::Duration InitDurationIfFail{0};
  // Quick retries a window allows; 0 or less switches quick retries off.
  int64_t FastRetryCount = 0;
  // Base wait of a quick retry, and its random share (0 or less counts as 1).
  base::Duration FastRetryDelay{0};
  double FastRetryJitter = 0;
  // Length of a quick-retry window.
  base::Duration FastRetryWindow{0};
};

// A fast back-off manager with these options. Quick-retry windows are measured on `clock`
// (nullptr: the real clock), which must outlive the manager.
std::unique_ptr<BackoffManager> NewFastBackoffManager(const FastBackoffOptions& options,
                                                      base::Clock* clock = nullptr);

// d plus a random share of up to max_factor times d: a duration in [d, d + max_factor * d).
// A factor of 0 or less counts as 1.
base::Duration Jitter(base::Duration d, double max_factor);

// The outcome of one run: whether the work is done, and the error of a failed run.
struct [[nodiscard]] RunResult {
  bool done = false;
  base::Error err;
};

// Runs `run` until it reports done or `stop` is closed, waiting between runs for what `manager`
// says (counted from the end of a run). Sliding: the wait is computed after the run, with its
// outcome; otherwise before the run, with the previous run's outcome. A wait of 0 or less runs
// again at once.
void BackoffUntil(const std::function<RunResult()>& run, BackoffManager& manager, bool sliding,
                  const base::DoneSignal& stop, base::Clock* clock = nullptr);

// Runs f at once, then each time `period` (positive) has passed since the previous run ended,
// until `stop` is closed.
void Until(const std::function<void()>& f, base::Duration period, const base::DoneSignal& stop,
           base::Clock* clock = nullptr);

}  // namespace qev::util::wait
