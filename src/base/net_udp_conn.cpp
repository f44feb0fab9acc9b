// UDP sockets: the reads and writes by address, the reads of waiting datagrams and the socket
// options, over the platform's Socket.
#include "base/net_udp_conn.h"

#include <algorithm>

#include "base/net.h"
#include "base/net_dial.h"

namespace qev::base::net_internal {

// The last return serves success too: Fail turns an empty cause into an empty Error, so only a
// failed option call becomes an OpError carrying `op`.
Error UDPSocketConn::SetOption(const char* op, int level, int name, int value) {
  Socket::Use use(*sock_);
  if (!use) return Fail(op, kErrClosed, remote_);
  return Fail(op, SetIntOption(NativeOf(*sock_), level, name, value), remote_);
}

UDPConn::ReadFromResult UDPSocketConn::ReadFrom(std::span<uint8_t> buf) {
  Socket::Use use(*sock_);
  if (!use) return {0, {}, Fail("read", kErrClosed, remote_)};
  // A failure that Waiting kept comes out before the socket is read. TakeKept clears it, so this
  // call fails without touching a queued datagram and the next read goes on.
  if (Error kept = TakeKept()) return {0, {}, Fail("read", kept, remote_)};
  Socket::ReadFromResult r = sock_->ReadFrom(buf);
  if (r.err) return {0, {}, Fail("read", r.err, remote_)};
  return {r.n, FromSockAddr(r.from), {}};
}

// Zero can mean a closed socket, a passed read deadline, no room or nothing waiting; the count
// alone does not tell them apart.
size_t UDPSocketConn::Waiting(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                              std::span<UDPAddr> from) {
  Socket::Use use(*sock_);
  if (!use || sock_->CheckReadDeadline()) return 0;
  // ReceiveWaiting writes lens[i] and from[i] for each buffer it fills, so the shortest span sets
  // the bound: 8 buffers, 4 lengths and 6 senders allow 4 reads.
  size_t want = std::min(bufs.size(), lens.size());
  if (!from.empty()) want = std::min(want, from.size());
  if (want == 0) return 0;
  WaitingResult r = ReceiveWaiting(*sock_, bufs.first(want), lens.first(want),
                                   from.empty() ? from : from.first(want));
  // The system hands a socket's failure out once: the next read reports it as its own.
  if (r.failure) Keep(std::move(r.failure));
  return r.count;
}

IoResult UDPSocketConn::WriteTo(std::span<const uint8_t> datagram, const UDPAddr& addr) {
  Addr dest("udp", addr);
  Socket::Use use(*sock_);
  if (!use) return {0, Fail("write", kErrClosed, dest)};
  // An address that cannot be put in the socket's family fails before anything is sent. Errors
  // here name `dest`, not remote_.
  auto to = ToSockAddr(addr, family_);
  if (!to) return {0, Fail("write", ErrAddressFamily(), dest)};
  IoResult r = sock_->WriteTo(datagram, *to);
  if (r.err) r.err = Fail("write", r.err, dest);
  return r;
}

UDPConn::TTLResult UDPSocketConn::TTL() const {
  Socket::Use use(*sock_);
  if (!use) return {0, Fail("get", kErrClosed, remote_)};
  int ttl = 0;
  socklen_t len = sizeof ttl;
  if (::getsockopt(NativeOf(*sock_), IPPROTO_IP, IP_TTL, reinterpret_cast<char*>(&ttl), &len) !=
      0) {
    return {0, Fail("get", SyscallErr("getsockopt", LastSocketError()), remote_)};
  }
  return {ttl, {}};
}

}  // namespace qev::base::net_internal
