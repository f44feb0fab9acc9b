// The POSIX parts of TCP and Unix stream sockets: accept, the socket file and the TCP options.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_posix.h"

namespace qev::base::net_internal {

AcceptedSocket AcceptNext(Socket& sock, int) {
  for (;;) {
    int fd = ::accept4(sock.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return {fd, {}};
    // A connection that was reset before it was taken is no reason to stop.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {-1, SyscallErr("accept", errno)};
    if (Error err = sock.WaitRead()) return {-1, err};
  }
}

void RemoveSocketFile(const std::string& path) {
  ::unlink(path.c_str());
}

Error EnableKeepAlive(int fd, int secs) {
  if (Error err = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
  if (Error err = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs)) return err;
  return SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

void SetUnsentLimit(int fd, int bytes) {
  // A tuning only: a kernel that does not know the option leaves the queue unbounded.
  (void)SetIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}

Error SetListenOptions(int fd, int family) {
  if (family == AF_UNIX) return {};
  return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

}  // namespace qev::base::net_internal
