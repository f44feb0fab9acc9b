// Test support: the one watchdog of the tests, and a wait on a condition that fails the test when
// the watchdog ends it.
//
// A watchdog is not a timing. It bounds a wait on something the test does not control (a task, a
// peer program, the network) so that a hung wait fails within the test's time limit, and it is
// long enough that a heavily loaded machine never reaches it while the code works. Tests never
// assert how long a wait took; a schedule is tested on the fake clock.
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

#include "base/duration.h"

namespace qev::base::testutil {

inline constexpr Duration kWatchdog = std::chrono::seconds(30);

// The fuzz build's compiler has no std::source_location; fuzz targets use only the watchdog's
// length, never WaitUntil.
#if defined(__cpp_lib_source_location)
// Checks `done()` every few milliseconds until it holds, then returns true. When `limit` passes
// first, it records a failure of the running test at the caller's line, naming `what`, and
// returns false: `ASSERT_TRUE(WaitUntil(...))` ends the test there.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done, std::string_view what,
                             Duration limit = kWatchdog,
                             std::source_location where = std::source_location::current());
#endif

}  // namespace qev::base::testutil
