// The process's timer resolution on Windows: what is asked of the system for each of its answers
// (given by the test: Wine's timers are exact and it refuses the throttling opt-out), and that
// the timer facility asks before it sleeps.
#include <gtest/gtest.h>

#include "base/timer_facility.h"
#include "base/timer_resolution.h"
#include "base/timer_resolution_win.h"

namespace qev::base::timer_resolution_internal {
namespace {

// The system's answers for one case, and what it was asked.
struct FakeSystem {
  MMRESULT caps_result = MMSYSERR_NOERROR;
  UINT period_min = 1;
  MMRESULT begin_result = TIMERR_NOERROR;
  BOOL throttling_result = TRUE;

  UINT begun = 0;  // the period asked for (0: none)
  PROCESS_INFORMATION_CLASS info_class{};
  PROCESS_POWER_THROTTLING_STATE throttling{};
  DWORD throttling_size = 0;
};
FakeSystem* fake = nullptr;

MMRESULT WINAPI FakeGetDevCaps(LPTIMECAPS caps, UINT size) {
  if (size != sizeof(TIMECAPS)) return MMSYSERR_ERROR;
  caps->wPeriodMin = fake->period_min;
  caps->wPeriodMax = 1'000'000;
  return fake->caps_result;
}
MMRESULT WINAPI FakeBeginPeriod(UINT period) {
  fake->begun = period;
  return fake->begin_result;
}
BOOL WINAPI FakeSetProcessInformation(HANDLE, PROCESS_INFORMATION_CLASS info_class, LPVOID info,
                                      DWORD size) {
  fake->info_class = info_class;
  fake->throttling_size = size;
  if (size == sizeof(PROCESS_POWER_THROTTLING_STATE)) {
    fake->throttling = *static_cast<PROCESS_POWER_THROTTLING_STATE*>(info);
  }
  return fake->throttling_result;
}

TEST(TimerResolutionTest, AsksForTheFinestPeriodDownToOneMillisecondAndToBeHonouredWhenHidden) {
  struct Case {
    const char* name;
    FakeSystem system;
    UINT begun;
    Outcome outcome;
  } cases[] = {
      {"Windows 11", {}, 1, {true, 1, true}},
      // Windows 10 does not know the opt-out and honours the period anyway.
      {"opt-out refused", {.throttling_result = FALSE}, 1, {true, 1, false}},
      {"coarser finest period", {.period_min = 2}, 2, {true, 2, true}},
      {"a finest period of 0 (Wine)", {.period_min = 0}, 1, {true, 1, true}},
      {"capabilities unknown",
       {.caps_result = MMSYSERR_ERROR, .period_min = 5},
       1,
       {true, 1, true}},
      {"period refused", {.begin_result = TIMERR_NOCANDO}, 1, {true, 0, true}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = &c.system;
    const Outcome got = Request({FakeGetDevCaps, FakeBeginPeriod, FakeSetProcessInformation});
    fake = nullptr;
    EXPECT_EQ(c.system.begun, c.begun);
    EXPECT_EQ(got.asked, c.outcome.asked);
    EXPECT_EQ(got.period_ms, c.outcome.period_ms);
    EXPECT_EQ(got.kept_when_hidden, c.outcome.kept_when_hidden);
    // The opt-out: the flag controlled and left off.
    EXPECT_EQ(c.system.info_class, ProcessPowerThrottling);
    EXPECT_EQ(c.system.throttling_size, sizeof(PROCESS_POWER_THROTTLING_STATE));
    EXPECT_EQ(c.system.throttling.Version, PROCESS_POWER_THROTTLING_CURRENT_VERSION);
    EXPECT_EQ(c.system.throttling.ControlMask, PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION);
    EXPECT_EQ(c.system.throttling.StateMask, 0u);
  }
}

TEST(TimerResolutionTest, TheTimerFacilityAsksBeforeItSleeps) {
  // The process's facility may have asked already (an earlier test armed a timer); either way
  // its sleeper has asked once it exists.
  std::unique_ptr<detail::Sleeper> sleeper = detail::NewSystemSleeper();
  const Outcome got = Requested();
  EXPECT_TRUE(got.asked);
  EXPECT_EQ(got.period_ms, 1u);  // Wine and Windows 10 and 11 all offer 1 ms
}

}  // namespace
}  // namespace qev::base::timer_resolution_internal
