// The steps of EnsureFineTimerResolution over the system calls they make (internal to base), so
// that tests can give the calls' answers: Wine's timers are exact and it knows no power
// throttling, so neither shows there.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

namespace qev::base::timer_resolution_internal {

struct Calls {
  MMRESULT(WINAPI* get_dev_caps)(LPTIMECAPS, UINT) = ::timeGetDevCaps;
  MMRESULT(WINAPI* begin_period)(UINT) = ::timeBeginPeriod;
  BOOL(WINAPI* set_process_information)
  (HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD) = ::SetProcessInformation;
};

struct Outcome {
  bool asked = false;             // the request has been made
  UINT period_ms = 0;             // the period asked for (0: the system refused it)
  bool kept_when_hidden = false;  // the system took the opt-out of timer-resolution throttling
};

// Asks through `calls` for the finest period down to 1 ms and for the opt-out; never undone.
Outcome Request(const Calls& calls);

// What the process's EnsureFineTimerResolution got; `asked` is false before its first call.
Outcome Requested();

}  // namespace qev::base::timer_resolution_internal
