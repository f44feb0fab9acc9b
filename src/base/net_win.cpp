// The Windows parts of TCP and Unix stream sockets: accept, the socket file and the TCP options.
#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_win.h"
// After the socket headers, which it needs.
#include <mstcpip.h>

#include <algorithm>

namespace qev::base::net_internal {

AcceptedSocket AcceptNext(Socket& sock, int family) {
  for (;;) {
    Socket::AcceptResult r = sock.Accept(family);
    if (!r.err) return {r.s, {}};
    // A connection that was reset before it was taken is no reason to stop.
    if (r.code == WSAECONNRESET || r.code == WSAEINTR) continue;
    return {INVALID_SOCKET, r.err};
  }
}

void RemoveSocketFile(const std::string& path) {
  ::DeleteFileW(WideFromUTF8(path).c_str());
}

Error EnableKeepAlive(SOCKET s, int secs) {
  ULONG ms = static_cast<ULONG>(std::min<int64_t>(int64_t{secs} * 1000, ULONG_MAX));
  // The idle time and the probe interval together, as the POSIX build sets them.
  tcp_keepalive values{1, ms, ms};
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return SyscallErr("setsockopt", ::WSAGetLastError());
  }
  return {};
}

void SetUnsentLimit(SOCKET, int) {
  // No option here: the send buffer that the system sizes by itself to the ideal send backlog is
  // the nearest bound, and setting SO_SNDBUF would switch that off.
}

Error SetListenOptions(SOCKET, int) {
  // No SO_REUSEADDR: on Windows it would let a second socket take a port that is in use, where
  // a listen must fail with "address already in use"; a port in TIME_WAIT binds without it.
  return {};
}

}  // namespace qev::base::net_internal
