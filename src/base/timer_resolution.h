// The resolution of the process's timed waits.
//
// Windows ends every timed wait (a wait on an event or a condition, WSAPoll, Sleep) on the
// system's timer tick, 15.6 ms unless a process asks for a finer one: a 1 ms wait takes up to
// 15.6 ms and a 20 ms wait 31.25 ms. `EnsureFineTimerResolution` asks, once for the life of the
// process, for the finest resolution the system offers down to 1 ms (timeBeginPeriod; since
// Windows 10 2004 it applies to this process's own waits only), and tells Windows 11 to keep
// honouring it while the console is minimised or hidden (power throttling of timer resolution).
// A system that refuses either keeps its default; nothing is reported. The timer facility, task
// threads and the packet loops call it before they wait, so that it holds whichever starts first.
//
// Elsewhere timed waits are exact to the scheduler's grain and this does nothing. Safe from any
// number of tasks at once.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qev::base {

// A wait of `ns` nanoseconds in the whole milliseconds of the system's waits: rounded up, so
// that a wait never ends before its time and its caller never spins; 0 for none left; held
// below 0xFFFFFFFF, which means no limit to Windows' waits.
inline uint32_t WaitMillis(int64_t ns) {
  constexpr int64_t kLongest = 0xFFFFFFFE;
  if (ns <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(ns / 1'000'000 + (ns % 1'000'000 != 0), kLongest));
}

#ifdef _WIN32
void EnsureFineTimerResolution();
#else
inline void EnsureFineTimerResolution() {}
#endif

}  // namespace qev::base
