// Test support: tasks that cannot start, without running the system out of threads (root
// ignores RLIMIT_NPROC, and a real shortage would starve the test too).
#pragma once

#include <cstddef>

namespace qev::base::testutil {

// After `after` more starts of a task by TryGo, the next n fail as if no thread could be made
// (EAGAIN); n = 0 ends an earlier request. Starts by Go are not touched. Process-wide: a test
// that sets it must not run beside others that start tasks with TryGo.
void FailTaskStarts(size_t n, size_t after = 0);
// The same for the starts whose TaskOptions::purpose is `purpose` (a literal) alone; other starts
// are not counted.
void FailTaskStartsFor(const char* purpose, size_t n, size_t after = 0);

}  // namespace qev::base::testutil
