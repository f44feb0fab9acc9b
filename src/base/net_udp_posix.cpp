// UDP sockets over the POSIX socket core.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_posix.h"
#include "base/net_udp_conn.h"

namespace qev::base::net_internal {

int UDPSocketConn::Fd() const {
  return sock_->fd();
}

Error UDPSocketConn::SetOption(const char* op, int level, int name, int value) {
  Socket::Use use(*sock_);
  if (!use) return Fail(op, kErrClosed, remote_);
  return Fail(op, net_internal::SetIntOption(sock_->fd(), level, name, value), remote_);
}

UDPConn::ReadFromResult UDPSocketConn::ReadFrom(std::span<uint8_t> buf) {
  Socket::Use use(*sock_);
  if (!use) return {0, {}, Fail("read", kErrClosed, remote_)};
  if (Error kept = TakeKept()) return {0, {}, Fail("read", kept, remote_)};
  for (;;) {
    if (Error err = sock_->CheckReadDeadline()) return {0, {}, Fail("read", err, remote_)};
    SockAddr from;
    from.len = sizeof from.storage;
    ssize_t n = ::recvfrom(sock_->fd(), buf.data(), buf.size(), 0, from.get(), &from.len);
    if (n >= 0) return {static_cast<size_t>(n), net_internal::FromSockAddr(from), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, {}, Fail("read", net_internal::SyscallErr("recvfrom", errno), remote_)};
    }
    if (Error err = sock_->WaitRead()) return {0, {}, Fail("read", err, remote_)};
  }
}

size_t UDPSocketConn::Waiting(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                              std::span<UDPAddr> from) {
  // One call of the system takes up to this many.
  constexpr size_t kMaxBatch = 64;
  Socket::Use use(*sock_);
  if (!use || sock_->CheckReadDeadline()) return 0;
  size_t want = std::min({bufs.size(), lens.size(), kMaxBatch});
  if (!from.empty()) want = std::min(want, from.size());
  if (want == 0) return 0;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  SockAddr senders[kMaxBatch];
  for (size_t i = 0; i < want; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (!from.empty()) {
      msgs[i].msg_hdr.msg_name = senders[i].get();
      msgs[i].msg_hdr.msg_namelen = sizeof senders[i].storage;
    }
  }
  int n;
  do {
    n = ::recvmmsg(sock_->fd(), msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The system hands a socket's failure out once: the next read reports it as its own.
    if (errno != EAGAIN && errno != EWOULDBLOCK) Keep(net_internal::SyscallErr("recvmmsg", errno));
    return 0;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    lens[i] = msgs[i].msg_len;
    if (!from.empty()) {
      senders[i].len = msgs[i].msg_hdr.msg_namelen;
      from[i] = net_internal::FromSockAddr(senders[i]);
    }
  }
  return static_cast<size_t>(n);
}

IoResult UDPSocketConn::WriteTo(std::span<const uint8_t> datagram, const UDPAddr& addr) {
  Addr dest("udp", addr);
  Socket::Use use(*sock_);
  if (!use) return {0, Fail("write", kErrClosed, dest)};
  auto to = net_internal::ToSockAddr(addr, family_);
  if (!to) return {0, Fail("write", net_internal::ErrnoCause(EAFNOSUPPORT), dest)};
  for (;;) {
    if (Error err = sock_->CheckWriteDeadline()) return {0, Fail("write", err, dest)};
    ssize_t n =
        ::sendto(sock_->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL, to->get(), to->len);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, Fail("write", net_internal::SyscallErr("sendto", errno), dest)};
    }
    if (Error err = sock_->WaitWrite()) return {0, Fail("write", err, dest)};
  }
}

UDPConn::TTLResult UDPSocketConn::TTL() const {
  Socket::Use use(*sock_);
  if (!use) return {0, Fail("get", kErrClosed, remote_)};
  int ttl = 0;
  socklen_t len = sizeof ttl;
  if (::getsockopt(sock_->fd(), IPPROTO_IP, IP_TTL, &ttl, &len) != 0) {
    return {0, Fail("get", net_internal::SyscallErr("getsockopt", errno), remote_)};
  }
  return {ttl, {}};
}

void IgnorePeerErrors(int) {
  // POSIX systems report the errors a datagram caused only to connected sockets.
}

}  // namespace qev::base::net_internal
