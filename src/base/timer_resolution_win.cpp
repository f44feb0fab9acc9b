#include "base/timer_resolution_win.h"

#include <algorithm>
#include <atomic>

#include "base/mutex.h"
#include "base/timer_resolution.h"

namespace qev::base {
namespace timer_resolution_internal {
namespace {

// The finest period asked for: finer ones cost power and no wait here needs them.
constexpr UINT kFinestPeriodMs = 1;

struct ProcessState {
  Mutex mu;
  Outcome outcome GUARDED_BY(mu);
  std::atomic<bool> asked{false};  // outcome.asked, read without the lock
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;  // lives as long as the process
  return *state;
}

}  // namespace

Outcome Request(const Calls& calls) {
  Outcome out;
  out.asked = true;
  TIMECAPS caps{};
  UINT period = kFinestPeriodMs;
  // A system whose finest period is coarser is asked for that one.
  if (calls.get_dev_caps(&caps, sizeof caps) == MMSYSERR_NOERROR) {
    period = std::max(period, caps.wPeriodMin);
  }
  if (calls.begin_period(period) == TIMERR_NOERROR) out.period_ms = period;
  // The flag controlled and left off: the process's resolution requests are always honoured.
  // Systems before Windows 11 do not know it and refuse; they honour the requests anyway.
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  state.StateMask = 0;
  out.kept_when_hidden =
      calls.set_process_information(::GetCurrentProcess(), ProcessPowerThrottling, &state,
                                    sizeof state) != FALSE;
  return out;
}

Outcome Requested() {
  ProcessState& s = State();
  MutexLock lock(s.mu);
  return s.outcome;
}

}  // namespace timer_resolution_internal

void EnsureFineTimerResolution() {
  timer_resolution_internal::ProcessState& s = timer_resolution_internal::State();
  if (s.asked.load(std::memory_order_acquire)) return;
  MutexLock lock(s.mu);
  if (s.outcome.asked) return;
  s.outcome = timer_resolution_internal::Request(timer_resolution_internal::Calls{});
  s.asked.store(true, std::memory_order_release);
}

}  // namespace qev::base
