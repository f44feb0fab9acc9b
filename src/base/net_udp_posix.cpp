// The POSIX parts of UDP sockets: the batch read of waiting datagrams and the descriptor.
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

WaitingResult ReceiveWaiting(Socket& sock, std::span<const std::span<uint8_t>> bufs,
                             std::span<size_t> lens, std::span<UDPAddr> from) {
  // One call of the system takes up to this many.
  constexpr size_t kMaxBatch = 64;
  const size_t want = std::min(bufs.size(), kMaxBatch);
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
    n = ::recvmmsg(sock.fd(), msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, SyscallErr("recvmmsg", errno)};
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    lens[i] = msgs[i].msg_len;
    if (!from.empty()) {
      senders[i].len = msgs[i].msg_hdr.msg_namelen;
      from[i] = FromSockAddr(senders[i]);
    }
  }
  return {static_cast<size_t>(n), {}};
}

void IgnorePeerErrors(int) {
  // POSIX systems report the errors a datagram caused only to connected sockets.
}

}  // namespace qev::base::net_internal
