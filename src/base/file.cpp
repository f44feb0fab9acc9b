/*
 * Words the refusals once for both platforms, around the shared errors that callers match.
 */
#include "base/file.h"

#include "base/file_internal.h"

namespace qev::base::file_internal {

Error NotRegular(const std::string& path, const char* kind) {
  return WrapWithText("open " + path + ": not a regular file (" + kind + ")", kErrNotRegularFile);
}

Error TooLarge(const std::string& path, size_t max_size) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Only whole multiples of 1 MiB print as MiB: 16777216 gives "16 MiB", while 1048577 and 0 stay
  // in bytes.
  std::string bound = max_size >= kMiB && max_size % kMiB == 0
                          ? std::to_string(max_size / kMiB) + " MiB"
                          : std::to_string(max_size) + " bytes";
  return WrapWithText("read " + path + ": file too large (over " + bound + ")", kErrFileTooLarge);
}

}  // namespace qev::base::file_internal
