// The Windows parts of UDP sockets: the reads of waiting datagrams, the descriptor number and
// the peers' errors kept off sockets that serve many peers.
#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_win.h"
#include "base/net_udp_conn.h"
// After the socket headers, which it needs.
#include <mswsock.h>

namespace qev::base::net_internal {

int UDPSocketConn::Fd() const {
  return FdOf(sock_->handle());
}

WaitingResult ReceiveWaiting(Socket& sock, std::span<const std::span<uint8_t>> bufs,
                             std::span<size_t> lens, std::span<UDPAddr> from) {
  // Winsock has no call that takes several datagrams: each one that is waiting (the socket holds
  // bytes, so the read completes at once) is read in turn.
  WaitingResult out;
  while (out.count < bufs.size()) {
    u_long waiting = 0;
    if (::ioctlsocket(sock.handle(), FIONREAD, &waiting) != 0 || waiting == 0) break;
    if (from.empty()) {
      IoResult r = sock.Read(bufs[out.count]);
      if (r.err) {
        out.failure = r.err;
        break;
      }
      lens[out.count] = r.n;
    } else {
      Socket::ReadFromResult r = sock.ReadFrom(bufs[out.count]);
      if (r.err) {
        out.failure = r.err;
        break;
      }
      lens[out.count] = r.n;
      from[out.count] = FromSockAddr(r.from);
    }
    ++out.count;
  }
  return out;
}

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

// Windows reports an ICMP error caused by one datagram as a failure of a later receive, even on
// a socket that serves many peers; POSIX systems report them only to connected sockets. A socket
// without a peer of its own is told to keep them to itself, so that one unreachable peer does
// not fail the reads meant for the others.
void IgnorePeerErrors(SOCKET s) {
  for (DWORD control :
       {static_cast<DWORD>(SIO_UDP_CONNRESET), static_cast<DWORD>(SIO_UDP_NETRESET)}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, control, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
}

}  // namespace qev::base::net_internal
