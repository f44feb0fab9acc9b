// Files of the launcher (launcher.json): whole-file reads and replacement that never leaves a
// half-written file behind. A POSIX and a Windows variant.
//
// Errors name the operation and the path: "open /x/launcher.json: permission denied". Safe from
// any number of tasks on different paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::launcher {

struct FileResult {
  std::string data;
  base::Error err;
};

// The whole content of the file at `path`.
FileResult ReadWholeFile(const std::string& path);

// Whether a file can be created in `dir`: a temporary file whose name begins with
// ".qevc-launcher-" is created there, closed and removed.
bool dirWritable(const std::string& dir);

// Writes `data` as the file at `path`, readable and writable by its owner only (0600 on POSIX):
// the folder and its parents are created (0755), the data goes to a temporary file in the same
// folder, is flushed and renamed over the old file, so that a crash leaves either the old or the
// new content. Where the folder is not writable but the file is, the file is written in place.
base::Error WriteFileReplacing(const std::string& path, std::string_view data);

}  // namespace qev::launcher
