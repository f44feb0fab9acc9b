// Connecting stream sockets: connect time-outs and cancellation.
#include "base/net_dial.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"

namespace qev::base {
namespace net_internal {

Error WaitConnected(Socket& sock, const ConnectRequest& req) {
  const Context& ctx = req.options->ctx;
  if (ctx.Err()) return ContextEndedCause(ctx);
  if (::connect(sock.fd(), req.remote.get(), req.remote.len) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return SyscallErr("connect", errno);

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
      return started.err;
    }
    watcher = std::move(started.task);
  }
  Error err = sock.WaitWrite();
  finished.Close();
  if (watcher.Joinable()) watcher.Join();
  (void)sock.SetWriteDeadline(Time{});  // fails only when closed or without deadlines
  if (err && ctx.Err()) return ContextEndedCause(ctx);
  if (err == kErrTimeout) return DialTimeoutCause();
  if (err) return err;

  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return SyscallErr("connect", so_error);
  return {};
}

bool RetryListenOnIPv4(const ListenAddr& la, const Error& err) {
  return err && la.family == AF_INET6 && la.endpoint.ip.empty() &&
         Is(err, ErrnoCause(EAFNOSUPPORT));
}

Error ErrInvalidArgument() {
  return ErrnoCause(EINVAL);
}

}  // namespace net_internal

}  // namespace qev::base
