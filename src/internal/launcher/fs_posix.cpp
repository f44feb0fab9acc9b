#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/net_socket_posix.h"
#include "internal/launcher/fs.h"

namespace qev::launcher {
namespace {

constexpr char kTempPrefix[] = ".qevc-launcher-";

base::Error PathErr(const char* op, const std::string& path, int err) {
  return base::Errorf("%s %s: %w", op, path, base::net_internal::ErrnoCause(err));
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : PathErr("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathErr("mkdir", dir, errno);
  return {};
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathErr("write", path, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return PathErr("sync", path, errno);
  return {};
}

// Writes the file where it stands (created or truncated), owner-only even when it existed.
base::Error WriteInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  ::fchmod(fd, 0600);
  base::Error err = WriteAll(fd, data, path);
  ::close(fd);
  return err;
}

}  // namespace

FileResult ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathErr("open", path, errno)};
  FileResult out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.err = PathErr("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return out;
}

bool dirWritable(const std::string& dir) {
  std::string name = (dir.empty() ? std::string(".") : dir) + "/" + kTempPrefix + "XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

base::Error WriteFileReplacing(const std::string& path, std::string_view data) {
  std::string dir = DirOf(path);
  if (base::Error err = MkdirAll(dir)) return err;
  std::string temp = dir + "/" + kTempPrefix + "XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    int err = errno;
    // A folder that takes no new file, beside a file that may still be written.
    if ((err == EACCES || err == EPERM || err == EROFS) && ::access(path.c_str(), W_OK) == 0) {
      return WriteInPlace(path, data);
    }
    return PathErr("open", temp, err);
  }
  base::Error err = WriteAll(fd, data, temp);
  ::close(fd);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = PathErr("rename", path, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The rename itself is made durable by syncing the folder; a failure here changes nothing.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qev::launcher
