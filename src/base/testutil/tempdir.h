// Test support: a fresh, empty folder of the test's own under the test temporary folder, the
// same call on every platform. The folder is made at once; removing it is the caller's.
#pragma once

#include <string>
#include <string_view>

namespace qev::base::testutil {

// Makes a new folder named `prefix` plus a random suffix and returns its path, with forward
// slashes on every platform. Aborts the test program when no folder can be made.
std::string MakeTempDir(std::string_view prefix);

}  // namespace qev::base::testutil
