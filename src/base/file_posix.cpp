#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/file_internal.h"
#include "base/net_socket_posix.h"

namespace qev::base {
namespace {

Error PathError(const char* op, const std::string& path, int err) {
  Error cause = net_internal::ErrnoCause(err);
  return WrapWithText(std::string(op) + " " + path + ": " + cause.Text(), cause);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathError("write", path, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes, flushes and closes `fd`, the file at `path`.
ReplaceResult WriteAndClose(int fd, std::string_view data, const std::string& path) {
  ReplaceResult out;
  if (Error err = WriteAll(fd, data, path)) {
    out = {err, ReplaceStep::kWrite};
  } else if (::fsync(fd) != 0) {
    out = {PathError("sync", path, errno), ReplaceStep::kSync};
  }
  if (::close(fd) != 0 && !out.err) out = {PathError("close", path, errno), ReplaceStep::kClose};
  return out;
}

// Writes the file where it stands (created or truncated), with `mode`.
ReplaceResult WriteInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return {PathError("open", path, errno), ReplaceStep::kCreateTemp};
  ::fchmod(fd, mode);
  return WriteAndClose(fd, data, path);
}

// What a file that is not a regular one is, for the error that refuses it.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

int OpenRetrying(const char* path, int flags) {
  for (;;) {
    int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool FolderRefuses(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

// Appends what `fd` holds to `data`, until its end or `limit` bytes in `data`.
Error ReadUpTo(int fd, const std::string& path, size_t limit, std::string& data) {
  char buf[16 * 1024];
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return PathError("read", path, errno);
    }
  }
  return {};
}

}  // namespace

ReadFileResult ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", path, errno)};
  ReadFileResult out;
  out.err = ReadUpTo(fd, path, SIZE_MAX, out.data);
  ::close(fd);
  return out;
}

ReadFileResult ReadRegularFile(const std::string& path, size_t max_size) {
  // What is no regular file is refused before it is opened (opening a device can have effects of
  // its own), and again after, in case the path changed in between.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return {{}, file_internal::NotRegular(path, KindOf(st.st_mode))};
  }
  // Without blocking: a named pipe put there meanwhile would wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  int fd = OpenRetrying(path.c_str(), flags | O_NONBLOCK);
  if (fd < 0 && errno == EWOULDBLOCK) {
    // Only a regular file under another program's lease refuses so; wait for the lease to go,
    // which the system bounds.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fd = OpenRetrying(path.c_str(), flags);
    } else {
      errno = EWOULDBLOCK;
    }
  }
  if (fd < 0) return {{}, PathError("open", path, errno)};
  ReadFileResult out;
  if (::fstat(fd, &st) != 0) {
    out.err = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.err = file_internal::NotRegular(path, KindOf(st.st_mode));
  } else {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // One byte over the bound tells a file that is too large.
    const size_t limit = max_size == SIZE_MAX ? max_size : max_size + 1;
    if (st.st_size > 0) out.data.reserve(std::min(static_cast<size_t>(st.st_size), limit));
    out.err = ReadUpTo(fd, path, limit, out.data);
    if (!out.err && out.data.size() > max_size) out.err = file_internal::TooLarge(path, max_size);
  }
  ::close(fd);
  if (out.err) out.data.clear();
  return out;
}

ReplaceResult WriteFileReplacing(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options) {
  std::string dir = DirOf(path);
  if (Error err = MkdirAll(dir)) return {err, ReplaceStep::kCreateDir};
  mode_t mode = 0600;
  struct stat existing;
  if (options.keep_mode && ::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  std::string temp = options.temp_path;
  int fd;
  if (!temp.empty()) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } else {
    temp = dir + "/" + options.temp_prefix + "XXXXXX";
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
  }
  if (fd >= 0) ::fchmod(fd, mode);
  if (fd < 0) {
    int err = errno;
    if (options.in_place_when_folder_refuses && FolderRefuses(err) &&
        ::access(path.c_str(), W_OK) == 0) {
      return WriteInPlace(path, data, mode);
    }
    return {PathError("open", temp, err), ReplaceStep::kCreateTemp};
  }
  ReplaceResult out = WriteAndClose(fd, data, temp);
  if (!out.err && ::rename(temp.c_str(), path.c_str()) != 0) {
    out = {PathError("rename", temp + " " + path, errno), ReplaceStep::kRename};
  }
  if (out.err) {
    ::unlink(temp.c_str());
    return out;
  }
  // The rename itself is made durable by syncing the folder; a failure here changes nothing.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qev::base
