// Connecting stream sockets: the connect and its outcome.
#include "base/net_dial.h"

#include <errno.h>
#include <sys/socket.h>

namespace qev::base {
namespace net_internal {

Error WaitConnected(Socket& sock, const ConnectRequest& req) {
  const Context& ctx = req.options->ctx;
  if (ctx.Err()) return ContextEndedCause(ctx);
  if (::connect(sock.fd(), req.remote.get(), req.remote.len) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return SyscallErr("connect", errno);

  if (Error err = AwaitConnect(sock, req, [&] { return sock.WaitWrite(); })) return err;

  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return SyscallErr("connect", so_error);
  return {};
}

Error ErrInvalidArgument() {
  return ErrnoCause(EINVAL);
}

Error ErrAddressFamily() {
  return ErrnoCause(EAFNOSUPPORT);
}

}  // namespace net_internal

}  // namespace qev::base
