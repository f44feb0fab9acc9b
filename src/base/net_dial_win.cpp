// Connecting stream sockets: the connect and its outcome.
#include "base/net_dial.h"

namespace qev::base {
namespace net_internal {

Error WaitConnected(Socket& sock, const ConnectRequest& req) {
  const Context& ctx = req.options->ctx;
  if (ctx.Err()) return ContextEndedCause(ctx);
  // The connect's outcome is reported as a network event, watched before the connect starts.
  if (Error err = sock.SelectEvents(FD_CONNECT)) return err;
  if (::connect(sock.handle(), req.remote.get(), req.remote.len) == 0) return sock.SelectEvents(0);
  if (int code = ::WSAGetLastError(); code != WSAEWOULDBLOCK) {
    (void)sock.SelectEvents(0);  // the attempt has failed; the socket is closed next
    return SyscallErr("connect", code);
  }

  int code = 0;
  Error err = AwaitConnect(sock, req, [&] { return sock.WaitNetworkEvent(FD_CONNECT, &code); });
  if (Error unselect = sock.SelectEvents(0); unselect && !err) err = unselect;
  if (err) return err;
  if (code != 0) return SyscallErr("connect", code);
  return {};
}

Error ErrInvalidArgument() {
  return ErrnoCause(WSAEINVAL);
}

Error ErrAddressFamily() {
  return ErrnoCause(WSAEAFNOSUPPORT);
}

}  // namespace net_internal

}  // namespace qev::base
