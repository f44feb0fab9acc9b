/*
 * Probes by creating a uniquely named file and unlinking it; an empty `dir` stands for the current
 * directory.
 */
#include <stdlib.h>
#include <unistd.h>

#include "internal/launcher/fs.h"

namespace qev::launcher {

bool dirWritable(const std::string& dir) {
  std::string name = (dir.empty() ? std::string(".") : dir) + "/" + kTempPrefix + "XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

}  // namespace qev::launcher
