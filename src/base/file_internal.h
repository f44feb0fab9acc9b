// What the POSIX and Windows variants of base/file.h share.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qev::base::file_internal {

// "open <path>: not a regular file (<kind>)", matchable as kErrNotRegularFile.
Error NotRegular(const std::string& path, const char* kind);
// "read <path>: file too large (over <max_size>)", matchable as kErrFileTooLarge.
Error TooLarge(const std::string& path, size_t max_size);

}  // namespace qev::base::file_internal
