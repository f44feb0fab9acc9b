// Files: whole-file reads, and writes that replace a file whole.
//
// Errors name the operation and the path as the system reports them: "open /etc/x.pem: no such
// file or directory" (the cause matchable as `kErrNotFound`, `kErrPermission`, ...). Safe from any
// number of threads at once; two replacements of the same file at once need their own temporary
// files (the default).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::base {

struct [[nodiscard]] ReadFileResult {
  std::string data;
  Error err;
};

// The whole content of the file at `path`.
ReadFileResult ReadFile(const std::string& path);

// What `ReadRegularFile` refuses, matchable through its errors with `Is`.
inline const Error kErrNotRegularFile = NewError("not a regular file");
inline const Error kErrFileTooLarge = NewError("file too large");

// The whole content of the file at `path` when it is a regular file of at most `max_size` bytes.
// A folder, named pipe, socket or device (also when `path` is a symbolic link to one) fails
// without being read and without waiting for a writer: "open <path>: not a regular file (named
// pipe)", "(directory)", "(socket)", "(device)". A longer file fails after `max_size` + 1 bytes
// were read: "read <path>: file too large (over 16 MiB)". Other failures as `ReadFile`.
// For files that a user names (configuration files and the like): whatever they name, the read
// neither blocks nor takes more memory than the bound. A regular file that another program holds
// under a lease is read once the lease is given up, as by `ReadFile`.
ReadFileResult ReadRegularFile(const std::string& path, size_t max_size);

// The steps of `WriteFileReplacing`, in order, so that a caller can say which one failed.
enum class ReplaceStep { kCreateDir, kCreateTemp, kWrite, kSync, kClose, kRename };

struct ReplaceOptions {
  // The temporary file: this path when set (created, or truncated when present); otherwise a new
  // file in the target's folder whose name is `temp_prefix` and random characters.
  std::string temp_path;
  std::string temp_prefix = ".tmp-";
  // When the folder takes no new file (access refused, read-only) but the file itself may be
  // written, write it in place instead: a crash during that write can leave it half-written.
  bool in_place_when_folder_refuses = false;
  // When the file exists, the new content keeps its permissions (on Windows its access list)
  // instead of owner-only ones.
  bool keep_mode = false;
};

struct [[nodiscard]] ReplaceResult {
  Error err;
  ReplaceStep step = ReplaceStep::kCreateDir;  // the step that failed, when `err` is set
};

// Writes `data` as the file at `path`, readable and writable by its owner only (0600 on POSIX,
// an access list for the user alone on Windows):
// creates the folder with its missing parents (0755), writes the data to the temporary file,
// flushes it to stable storage, closes it and renames it over `path`, so that a crash leaves
// either the old or the new content. After a failed write, flush, close or rename the temporary
// file is removed and `path` keeps its content.
ReplaceResult WriteFileReplacing(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options = {});

}  // namespace qev::base
