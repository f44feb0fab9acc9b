// wan_cc: a library that the WAN benchmark (scripts/bench-wan.sh) preloads into every program it
// starts in its namespaces, so that each TCP socket they make sends with the congestion control
// that QEV_WAN_CC names. A namespace may make only the host's allowed ones its default, and the
// one users' Windows machines send with (CUBIC) is often not among them; a socket of a program
// with the network administration right may still choose it.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

extern "C" int socket(int domain, int type, int protocol) {
  using Socket = int (*)(int, int, int);
  static const Socket real = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
  int fd = real(domain, type, protocol);
  const char* cc = std::getenv("QEV_WAN_CC");
  // Sockets accepted from a listener take its choice.
  if (fd >= 0 && cc && (domain == AF_INET || domain == AF_INET6) &&
      (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM)
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(std::strlen(cc)));
  return fd;
}
