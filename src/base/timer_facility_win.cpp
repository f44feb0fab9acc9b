// The timer facility's sleeper on Windows: an auto-reset event, waited on for the whole
// milliseconds left by the monotonic clock, with the process's timer resolution made fine. A
// condition variable there would convert its deadline to the wall clock and wait on the
// system's tick, so a wall-clock step or a 15.6 ms tick would stretch the facility's sleeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/timer_facility.h"
#include "base/timer_resolution.h"

namespace qev::base::detail {
namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class EventSleeper : public Sleeper {
 public:
  EventSleeper() : wake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (wake_ == nullptr) {
      std::fprintf(stderr, "fatal: timer facility: CreateEvent failed (%lu)\n", ::GetLastError());
      std::abort();
    }
    EnsureFineTimerResolution();
  }
  ~EventSleeper() override { ::CloseHandle(wake_); }

  void Sleep(std::unique_lock<std::mutex>& lock, int64_t until_ns) override {
    const DWORD ms = until_ns == kNoLimit ? INFINITE : WaitMillis(until_ns - SteadyNanos());
    if (ms == 0) return;
    // A Wake between the unlock and the wait leaves the event set: the wait returns at once.
    lock.unlock();
    ::WaitForSingleObject(wake_, ms);
    lock.lock();
  }
  void Wake() override { ::SetEvent(wake_); }

 private:
  const HANDLE wake_;
};

}  // namespace

std::unique_ptr<Sleeper> NewSystemSleeper() {
  return std::make_unique<EventSleeper>();
}

}  // namespace qev::base::detail
