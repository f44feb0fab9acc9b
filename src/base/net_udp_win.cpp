// UDP sockets over the Windows socket core.
#include <algorithm>

#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_win.h"
#include "base/net_udp_conn.h"
// After the socket headers, which it needs.
#include <mswsock.h>

namespace qev::base::net_internal {

int UDPSocketConn::Fd() const {
  return net_internal::FdOf(sock_->handle());
}

Error UDPSocketConn::SetOption(const char* op, int level, int name, int value) {
  Socket::Use use(*sock_);
  if (!use) return Fail(op, kErrClosed, remote_);
  return Fail(op, net_internal::SetIntOption(sock_->handle(), level, name, value), remote_);
}

UDPConn::ReadFromResult UDPSocketConn::ReadFrom(std::span<uint8_t> buf) {
  Socket::Use use(*sock_);
  if (!use) return {0, {}, Fail("read", kErrClosed, remote_)};
  if (Error kept = TakeKept()) return {0, {}, Fail("read", kept, remote_)};
  Socket::ReadFromResult r = sock_->ReadFrom(buf);
  if (r.err) return {0, {}, Fail("read", r.err, remote_)};
  return {r.n, net_internal::FromSockAddr(r.from), {}};
}

size_t UDPSocketConn::Waiting(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                              std::span<UDPAddr> from) {
  // Winsock has no call that takes several datagrams: each one that is waiting (the socket holds
  // bytes, so the read completes at once) is read in turn.
  Socket::Use use(*sock_);
  if (!use || sock_->CheckReadDeadline()) return 0;
  size_t want = std::min<size_t>(bufs.size(), lens.size());
  if (!from.empty()) want = std::min<size_t>(want, from.size());
  size_t got = 0;
  while (got < want) {
    u_long waiting = 0;
    if (::ioctlsocket(sock_->handle(), FIONREAD, &waiting) != 0 || waiting == 0) break;
    if (from.empty()) {
      IoResult r = sock_->Read(bufs[got]);
      if (r.err) {
        Keep(r.err);
        break;
      }
      lens[got] = r.n;
    } else {
      Socket::ReadFromResult r = sock_->ReadFrom(bufs[got]);
      if (r.err) {
        Keep(r.err);
        break;
      }
      lens[got] = r.n;
      from[got] = net_internal::FromSockAddr(r.from);
    }
    ++got;
  }
  return got;
}

IoResult UDPSocketConn::WriteTo(std::span<const uint8_t> datagram, const UDPAddr& addr) {
  Addr dest("udp", addr);
  Socket::Use use(*sock_);
  if (!use) return {0, Fail("write", kErrClosed, dest)};
  auto to = net_internal::ToSockAddr(addr, family_);
  if (!to) return {0, Fail("write", net_internal::ErrnoCause(WSAEAFNOSUPPORT), dest)};
  IoResult r = sock_->WriteTo(datagram, *to);
  if (r.err) r.err = Fail("write", r.err, dest);
  return r;
}

UDPConn::TTLResult UDPSocketConn::TTL() const {
  Socket::Use use(*sock_);
  if (!use) return {0, Fail("get", kErrClosed, remote_)};
  int ttl = 0;
  int len = sizeof ttl;
  if (::getsockopt(sock_->handle(), IPPROTO_IP, IP_TTL, reinterpret_cast<char*>(&ttl), &len) != 0) {
    return {0, Fail("get", net_internal::SyscallErr("getsockopt", ::WSAGetLastError()), remote_)};
  }
  return {ttl, {}};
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
