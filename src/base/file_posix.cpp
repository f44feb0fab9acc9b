#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/net_socket_posix.h"

namespace qev::base {
namespace {

Error PathError(const char* op, const std::string& path, int err) {
  Error cause = net_internal::ErrnoCause(err);
  return WrapWithText(std::string(op) + " " + path + ": " + cause.Text(), cause);
}

}  // namespace

ReadFileResult ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", path, errno)};
  ReadFileResult out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.err = PathError("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace qev::base
