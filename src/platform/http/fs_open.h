// Internal to the folder file system of fs.h: one file of a served folder opened for reading.
//
// Only a regular file is opened: a request must never wait on a FIFO, a device or a socket that
// happens to sit in the folder (a FIFO's open and reads wait for a writer for ever). The path is
// looked at first (links followed) and anything else is refused without being opened; the open
// itself cannot wait (O_NONBLOCK on POSIX; on Windows the path is taken literally, so that a
// device name such as "CON" or "NUL" names a file), and the opened file is looked at again, so
// that one swapped in between is refused as well. What is not a regular file is "not found".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "base/error.h"

namespace qev::platform::http::internal {

struct [[nodiscard]] OpenedFile {
  std::FILE* file = nullptr;  // owned by the caller
  int64_t size = 0;
  // The cause only (`base::kErrNotFound`, `base::kErrPermission`, another system error); the
  // caller names the path.
  base::Error err;
};

OpenedFile OpenRegularFile(const std::filesystem::path& path);

// The cause for errno `err`: `base::kErrNotFound` for a missing file or one that cannot be a
// file (ENXIO, ELOOP), `base::kErrPermission`, else the system's text.
base::Error CauseOfErrno(int err);

}  // namespace qev::platform::http::internal
