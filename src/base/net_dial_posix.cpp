// Dialing and listening on TCP: address selection, connect time-outs and cancellation.
#include "base/net_dial_posix.h"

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
    watcher = Go(
        [&sock, done, finished] {
          if (Select(DoneCase(done), DoneCase(finished)) == 0) {
            sock.SetWriteDeadline(FromUnixNano(1));
          }
        },
        {.small = true});
  }
  Error err = sock.WaitWrite();
  finished.Close();
  if (watcher.Joinable()) watcher.Join();
  sock.SetWriteDeadline(Time{});
  if (err && ctx.Err()) return ContextEndedCause(ctx);
  if (err == kErrTimeout) return DialTimeoutCause();
  if (err) return err;

  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return SyscallErr("connect", so_error);
  return {};
}

ListenAddr ResolveListenAddr(std::string_view address) {
  ParsedAddress a = ParseAddress(address);
  if (a.err) return {{}, 0, a.err};
  // No host, or "::", means every local address: an IPv6 socket that takes IPv4 as well.
  if (a.host.empty() || a.host == "::") return {IPPort{{}, a.port, {}}, AF_INET6, {}};
  if (auto ep = LiteralEndpoint(a)) return {*ep, FamilyOf(ep->ip), {}};
  ResolveResult r = ResolveHost(Background(), a.host);
  if (r.err) return {{}, 0, r.err};
  IP ip = PreferIPv4(r.ips);
  return {IPPort{ip, a.port, {}}, FamilyOf(ip), {}};
}

bool RetryListenOnIPv4(const ListenAddr& la, const Error& err) {
  return err && la.family == AF_INET6 && la.endpoint.ip.empty() &&
         Is(err, ErrnoCause(EAFNOSUPPORT));
}

}  // namespace net_internal

ConnResult DialTCP(std::string_view address, const DialOptions& options) {
  Addr source = options.local_addr ? Addr("tcp", *options.local_addr) : Addr();
  auto fail = [&](Error cause, Addr addr) {
    return ConnResult{nullptr, NewOpError("dial", "tcp", source, std::move(addr), cause)};
  };
  net_internal::ParsedAddress parsed = net_internal::ParseAddress(address);
  if (parsed.err) return fail(parsed.err, {});
  net_internal::Targets targets = net_internal::DialTargets(parsed, options);
  if (targets.err) return fail(targets.err, {});

  const Time deadline = net_internal::DialDeadline(options);
  Error first;
  for (size_t i = 0; i < targets.endpoints.size(); ++i) {
    const IPPort& ep = targets.endpoints[i];
    Addr remote("tcp", ep);
    net_internal::ConnectRequest req;
    req.network = "tcp";
    req.remote_addr = remote;
    req.options = &options;
    req.deadline = net_internal::PartialDeadline(Now(), deadline, targets.endpoints.size() - i);
    int family = net_internal::FamilyOf(ep.ip);
    auto sa = net_internal::ToSockAddr(ep, family);
    std::optional<net_internal::SockAddr> local;
    if (options.local_addr) local = net_internal::ToSockAddr(*options.local_addr, family);
    if (!sa || (options.local_addr && !local)) {
      if (!first) first = fail(net_internal::ErrnoCause(EINVAL), remote).err;
      continue;
    }
    req.remote = *sa;
    req.local = local;
    ConnResult r = net_internal::ConnectStream(req);
    if (!r.err) return r;
    if (!first) first = fail(r.err, remote).err;
    if (options.ctx.Err()) break;
  }
  return {nullptr, first};
}

ListenResult ListenTCP(std::string_view address) {
  auto fail = [&](Error cause) {
    return ListenResult{nullptr, NewOpError("listen", "tcp", {}, Addr("tcp", std::string(address)),
                                            std::move(cause))};
  };
  net_internal::ListenAddr la = net_internal::ResolveListenAddr(address);
  if (la.err) return fail(la.err);
  auto sa = net_internal::ToSockAddr(la.endpoint, la.family);
  if (!sa) return fail(net_internal::ErrnoCause(EINVAL));
  ListenResult r = net_internal::ListenStream(*sa, "tcp", "");
  if (net_internal::RetryListenOnIPv4(la, r.err)) {
    r = net_internal::ListenStream(*net_internal::ToSockAddr(la.endpoint, AF_INET), "tcp", "");
  }
  if (r.err) return fail(r.err);
  return r;
}

}  // namespace qev::base
