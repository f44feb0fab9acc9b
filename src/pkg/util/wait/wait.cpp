/*
 * Computes the waits between runs of repeated work and drives the loop that sleeps for them. The
 * loop calls its manager once to start it, then alternates runs and waits, handing the last wait
 * and the outcome of a run to the next Backoff call. The fast manager answers with a quick retry,
 * a grown failure wait or the plain wait, and Until is the same loop with a constant wait.
 */
#include "pkg/util/wait/wait.h"

#include <chrono>
#include <optional>

#include "base/random.h"
#include "base/select.h"
#include "base/time.h"
#include "base/timer.h"

namespace qev::util::wait {
namespace {

using base::Duration;

Duration Scale(Duration d, double factor) {
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

class FastBackoffImpl : public BackoffManager {
 public:
  FastBackoffImpl(const FastBackoffOptions& options, base::Clock& clock)
      : options_(options), clock_(clock) {}

  Duration Backoff(Duration previous, bool failed) override {
    base::Time now = clock_.Now();
    // The first call only starts the manager: both arguments are ignored, so a failure passed here
    // counts neither as an error in a row nor as a quick retry.
    if (base::IsZero(last_called_time_)) {
      last_called_time_ = now;
      return options_.Duration;
    }
    last_called_time_ = now;
    consecutive_err_count_ = failed ? consecutive_err_count_ + 1 : 0;

    if (options_.FastRetryCount > 0 && failed) {
      counts_in_fast_retry_window_++;
      // With FastRetryCount 3 and the counter at its initial 1, the first two failures bring it to
      // 2 and 3 and are quick. The third brings it to 4 and gets a normal wait.
      if (counts_in_fast_retry_window_ <= options_.FastRetryCount) {
        return Jitter(options_.FastRetryDelay, options_.FastRetryJitter);
      }
      if (now > fast_retry_cutoff_time_) {
        // This failure opens a new window and gets a normal wait; the next ones are quick.
        fast_retry_cutoff_time_ = now + options_.FastRetryWindow;
        counts_in_fast_retry_window_ = 0;
      }
    }
    if (!failed) return options_.Duration;
    return FailureWait(previous);
  }

 private:
  Duration FailureWait(Duration previous) const {
    Duration d = previous;
    if (consecutive_err_count_ == 1 && options_.InitDurationIfFail != Duration(0)) {
      d = options_.InitDurationIfFail;
    }
    if (d == Duration(0)) d = std::chrono::seconds(1);
    if (options_.Factor != 0) d = Scale(d, options_.Factor);
    if (options_.Jitter > 0) d = Jitter(d, options_.Jitter);
    // Capping after the jitter keeps the random share from pushing a wait past MaxDuration.
    if (options_.MaxDuration > Duration(0) && d > options_.MaxDuration) d = options_.MaxDuration;
    return d;
  }

  const FastBackoffOptions options_;
  base::Clock& clock_;
  base::Time last_called_time_;  // zero until the first call
  int64_t consecutive_err_count_ = 0;
  base::Time fast_retry_cutoff_time_;  // end of the current quick-retry window
  int64_t counts_in_fast_retry_window_ = 1;
};

}  // namespace

std::unique_ptr<BackoffManager> NewFastBackoffManager(const FastBackoffOptions& options,
                                                      base::Clock* clock) {
  return std::make_unique<FastBackoffImpl>(options, base::ClockOrReal(clock));
}

Duration Jitter(Duration d, double max_factor) {
  if (max_factor <= 0) max_factor = 1;
  double r = base::RandomFloat64();
  return d + Duration(static_cast<int64_t>(max_factor * r * static_cast<double>(d.count())));
}

void BackoffUntil(const std::function<RunResult()>& run, BackoffManager& manager, bool sliding,
                  const base::DoneSignal& stop, base::Clock* clock) {
  // The first call starts the manager; its wait is not used. The timer is made at the first wait
  // and armed only while the loop waits, so a loop that is running holds no timer armed.
  (void)manager.Backoff(Duration(0), false);
  std::optional<base::Timer> timer;
  // Declared after the timer and so destroyed before it: every way out, an exception from run
  // included, stops the timer.
  struct Release {
    std::optional<base::Timer>& timer;
    ~Release() {
      if (timer) timer->Stop();
    }
  } release{timer};

  Duration delay(0);
  bool failed = false;
  while (!stop.IsClosed()) {
    if (!sliding) delay = manager.Backoff(delay, failed);
    RunResult result = run();
    if (result.done) return;
    failed = static_cast<bool>(result.err);
    if (sliding) delay = manager.Backoff(delay, failed);
    // A second wait is reached only after the tick of the previous one was received, so Reset
    // never leaves an old tick behind.
    if (timer) {
      timer->Reset(delay);
    } else {
      timer = base::NewTimer(delay, clock);
    }
    if (base::Select(base::RecvCase(timer->C()), base::DoneCase(stop)) == 1) return;
  }
}

void Until(const std::function<void()>& f, Duration period, const base::DoneSignal& stop,
           base::Clock* clock) {
  BackoffFunc constant([period](Duration, bool) { return period; });
  BackoffUntil(
      [&f] {
        f();
        // A default result is never done, so only the stop signal ends this loop.
        return RunResult{};
      },
      constant, true, stop, clock);
}

}  // namespace qev::util::wait
