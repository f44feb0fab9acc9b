/*
 * Opens a regular file on POSIX: stat by path, open, fstat on the descriptor, then a stdio stream
 * that takes the descriptor over. Until fdopen succeeds, each failing return after the open has to
 * close the descriptor itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/conn.h"
#include "platform/http/fs_open.h"

namespace qev::platform::http::internal {

OpenedFile OpenRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {nullptr, 0, CauseOfErrno(errno)};
  if (!S_ISREG(st.st_mode)) return {nullptr, 0, base::kErrNotFound};
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {nullptr, 0, CauseOfErrno(errno)};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {nullptr, 0, base::kErrNotFound};
  }
  // A regular file's reads never wait; the flag only mattered for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return {nullptr, 0, CauseOfErrno(err)};
  }
  return {f, static_cast<int64_t>(st.st_size), {}};
}

}  // namespace qev::platform::http::internal
