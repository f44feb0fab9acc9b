// Connecting stream sockets: connect time-outs and cancellation.
#include "base/net_dial.h"

#include <algorithm>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"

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

  if (Error err = sock.SetWriteDeadline(req.deadline)) return err;
  // A context that can end gets a watcher that moves the deadline into the past when it does,
  // which wakes the wait below.
  DoneSignal finished;
  Task watcher;
  if (DoneSignal done = ctx.Done(); !(done == DoneSignal::Never())) {
    TaskResult started = TryGo(
        [&sock, done, finished] {
          if (Select(DoneCase(done), DoneCase(finished)) == 0) {
            // fails only when closed or without deadlines
            (void)sock.SetWriteDeadline(FromUnixNano(1));
          }
        },
        {.small = true, .purpose = "connection attempt"});
    if (started.err) {
      (void)sock.SetWriteDeadline(Time{});  // fails only when closed or without deadlines
      (void)sock.SelectEvents(0);           // the attempt has failed; the socket is closed next
      return started.err;
    }
    watcher = std::move(started.task);
  }
  int code = 0;
  Error err = sock.WaitNetworkEvent(FD_CONNECT, &code);
  finished.Close();
  if (watcher.Joinable()) watcher.Join();
  (void)sock.SetWriteDeadline(Time{});  // fails only when closed or without deadlines
  if (Error unselect = sock.SelectEvents(0); unselect && !err) err = unselect;
  if (err && ctx.Err()) return ContextEndedCause(ctx);
  if (err == kErrTimeout) return DialTimeoutCause();
  if (err) return err;
  if (code != 0) return SyscallErr("connect", code);
  return {};
}

bool RetryListenOnIPv4(const ListenAddr& la, const Error& err) {
  return err && la.family == AF_INET6 && la.endpoint.ip.empty() &&
         Is(err, ErrnoCause(WSAEAFNOSUPPORT));
}

Error ErrInvalidArgument() {
  return ErrnoCause(WSAEINVAL);
}

}  // namespace net_internal

}  // namespace qev::base
