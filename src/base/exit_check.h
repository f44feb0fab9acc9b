// The end of a program in the builds with sanitizers (the developer and thread-sanitizer builds):
// every task it started must have ended before `main` returns, or the exit's destructors of
// static objects race the tasks that still use them.
//
// `CheckTasksAtExit(code)` waits up to `limit` of real time for the live tasks (task.h) to end.
// When some are left it prints their count on standard error and returns a non-zero code (the
// program's own when that is non-zero already, else 1); otherwise it returns `code`. In other
// builds it returns `code` at once. Call it last in `main`: `return CheckTasksAtExit(code);`.
#pragma once

#include <chrono>

#include "base/duration.h"

namespace qev::base {

// Whether this build checks for tasks at exit (built with a sanitizer).
bool ChecksTasksAtExit();

int CheckTasksAtExit(int code, Duration limit = std::chrono::seconds(10));

}  // namespace qev::base
