// File systems that the file server (fileserver.h) reads: a folder of the machine (`Dir`) or
// any other source of files (an asset set, an empty one).
//
// Names are slash-separated paths that begin with "/" ("/css/site.css"). Errors are path errors
// "<op> <path>: <cause>" that match their cause: `IsNotExist` tells a missing file, whether the
// file system says `kErrNotExist` or the machine says `base::kErrNotFound`; `base::kErrPermission`
// tells a file that may not be read.
//
// A file system may be used from any number of tasks at once; a `File` by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace qev::platform::http {

inline const base::Error kErrNotExist = base::NewError("file does not exist");

struct FileInfo {
  std::string name;  // the last element of the path
  bool is_dir = false;
  int64_t size = 0;
  base::Time mod_time;
};

class File : public base::Reader {
 public:
  struct [[nodiscard]] StatResult {
    FileInfo info;
    base::Error err;
  };
  virtual StatResult Stat() = 0;
  struct [[nodiscard]] ReadDirResult {
    std::vector<FileInfo> entries;  // in no particular order
    base::Error err;
  };
  // The entries of a folder; an error for a file.
  virtual ReadDirResult ReadDir() = 0;
  // Moves the read position to `offset` from the start.
  virtual base::Error Seek(int64_t offset) = 0;
};
using FilePtr = std::unique_ptr<File>;

struct [[nodiscard]] OpenResult {
  FilePtr file;
  base::Error err;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual OpenResult Open(const std::string& name) = 0;
};
using FileSystemPtr = std::shared_ptr<FileSystem>;

// "<op> <path>: <cause>", matching `cause`.
base::Error PathError(std::string op, std::string path, base::Error cause);
bool IsNotExist(const base::Error& err);

// The folder `root` ("" is the working folder). Each name is cleaned as a rooted path first, so
// that no name reaches above `root` ("/../x" is "/x"); names with a NUL byte (and, on Windows, a
// backslash or a colon) are refused. Symbolic links inside the folder are followed. Only
// folders and regular files are served: a FIFO, a socket or a device is not found, and is never
// opened in a way that could wait (fs_open.h).
FileSystemPtr Dir(std::string root);

}  // namespace qev::platform::http
