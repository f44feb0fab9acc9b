// The time source through which the log library reads the time of each line, so that the time
// can come from another source than the wall clock where a caller wants one (tests use the fake
// clock of base/clock.h).
//
// `Clock` is base's clock under this package's name, not a type of its own: `Now` and `Since`,
// and the timers made on it. RealClock() reads the wall clock; the time stamps of log lines show it
// as local time. It holds no state, so any number of tasks may use it at once.
#pragma once

#include "base/clock.h"

namespace qev::vantik::clock {

using Clock = base::Clock;

inline Clock& RealClock() {
  return base::RealClock();
}

}  // namespace qev::vantik::clock
