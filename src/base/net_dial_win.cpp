// Connecting stream sockets: the connect and its outcome.
#include "base/net_dial.h"
// After the socket headers, which it needs.
#include <mstcpip.h>

namespace qev::base {
namespace net_internal {
namespace {

// Windows answers a reset to its SYN by sending the SYN again, twice, so a connect to a local
// port where nothing listens fails only after about 2 s. To a loopback target, where a reset is
// the answer and no SYN is lost on the way, the socket is told to send no SYN again: a refusal
// is reported at once. Systems before Windows 8 do not know the setting, nor does Wine, whose
// connects end as its host's do; the connect goes ahead as it is.
void ReportRefusalAtOnce(Socket& sock, const SockAddr& remote) {
  if (!FromSockAddr(remote).ip.IsLoopback()) return;
  TCP_INITIAL_RTO_PARAMETERS params{};
  params.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  params.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)Calls().ioctl.load(std::memory_order_relaxed)(sock.handle(), SIO_TCP_INITIAL_RTO, &params,
                                                      sizeof params, nullptr, 0, &returned, nullptr,
                                                      nullptr);
}

}  // namespace

Error WaitConnected(Socket& sock, const ConnectRequest& req) {
  const Context& ctx = req.options->ctx;
  if (ctx.Err()) return ContextEndedCause(ctx);
  ReportRefusalAtOnce(sock, req.remote);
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
