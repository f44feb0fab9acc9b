// Test support: how many descriptors (on Windows: handles) the test process has open, for tests
// that check that what they started left nothing open behind.
#pragma once

#include <cstddef>

namespace qev::base::testutil {

// The open descriptors of this process (Linux: the entries of /proc/self/fd; Windows: the
// process's handle count, once the threads left waiting for a task have ended); 0 where the
// system tells neither.
size_t OpenDescriptors();

}  // namespace qev::base::testutil
