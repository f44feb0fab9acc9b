#include "base/testutil/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/time.h"

namespace qev::base::testutil {

bool WaitUntil(const std::function<bool()>& done, std::string_view what, Duration limit,
               std::source_location where) {
  const Time until = Now() + limit;
  // A short first pause keeps quick waits quick; later ones grow so that a long wait does not
  // spin on a loaded machine.
  Duration pause = std::chrono::microseconds(200);
  while (!done()) {
    if (Now() >= until) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << Sprintf("the watchdog (%v) ended the wait for %s", limit, what);
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qev::base::testutil
