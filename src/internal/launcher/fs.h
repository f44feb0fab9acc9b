// Folders of the launcher: whether launcher.json may be created beside the program. A POSIX and a
// Windows variant. Safe from any number of tasks. (Reading and replacing files: base/file.h.)
#pragma once

#include <string>

namespace qev::launcher {

// The beginning of the name of every temporary file the launcher makes beside launcher.json.
inline constexpr char kTempPrefix[] = ".qevc-launcher-";

// Whether a file can be created in `dir`: a temporary file whose name begins with
// `kTempPrefix` is created there, closed and removed.
bool dirWritable(const std::string& dir);

}  // namespace qev::launcher
