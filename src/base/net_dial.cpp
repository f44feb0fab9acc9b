// Dialing and listening on TCP and UDP endpoints, over the platform's sockets.
#include "base/net_dial.h"
#include "base/net.h"
#include "base/net_stream_conn.h"
#include "base/net_udp_conn.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"

namespace qev::base {
namespace net_internal {

Error AwaitConnect(Socket& sock, const ConnectRequest& req, const std::function<Error()>& wait) {
  const Context& ctx = req.options->ctx;
  // Set before the watcher starts: done later, it could overwrite the past deadline of a context
  // that had already ended, and the wait would run on.
  if (Error err = sock.SetWriteDeadline(req.deadline)) return err;
  // A context that can end gets a watcher that moves the deadline into the past when it does,
  // which wakes the wait.
  DoneSignal finished;
  Task watcher;
  // A context whose signal is Never cannot end, so no task is spent on watching it.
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
  Error err = wait();
  // Wakes a watcher whose context has not ended, so that the join returns. The join has to come
  // before the deadline is cleared, or a late watcher could leave a past deadline on a connected
  // socket; it also has to come before the return, as the watcher holds `sock` by reference.
  finished.Close();
  if (watcher.Joinable()) watcher.Join();
  (void)sock.SetWriteDeadline(Time{});  // fails only when closed or without deadlines
  // Tested before the time-out, because a wait woken by the watcher fails with a passed deadline
  // too. A wait that succeeded stays a success even if the context ended in the meantime.
  if (err && ctx.Err()) return ContextEndedCause(ctx);
  if (err == kErrTimeout) return DialTimeoutCause();
  return err;
}

// Opens, sets up, binds and connects in that order. `opened` owns the socket until the StreamConn
// takes it over, so each early return gives up the socket along with the attempt.
ConnResult ConnectStream(const ConnectRequest& req) {
  int family = req.remote.storage.ss_family;
  auto opened = OpenSocket(family, SOCK_STREAM, Socket::Kind::kStream);
  if (opened.err) return {nullptr, opened.err};
  Socket& sock = *opened.socket;
  const NativeSocket s = NativeOf(sock);
  // The stream options are those of TCP and have no meaning on a Unix socket.
  if (family != AF_UNIX) {
    if (Error err = SetStreamOptions(s, *req.options)) return {nullptr, err};
  }
  if (req.local && ::bind(s, req.local->get(), req.local->len) != 0) {
    return {nullptr, SyscallErr("bind", LastSocketError())};
  }
  if (Error err = WaitConnected(sock, req)) return {nullptr, err};
  // Read only once connected, since the system may pick the local address and port as late as the
  // connect.
  Addr local = SocketAddr(s, req.network, false);
  Addr remote = SocketAddr(s, req.network, true);
  if (remote.empty()) remote = req.remote_addr;
  return {std::make_shared<StreamConn>(std::move(opened.socket), req.network, local, remote), {}};
}

ListenResult ListenStream(const SockAddr& addr, const std::string& network,
                          const std::string& unlink_path) {
  int family = addr.storage.ss_family;
  auto opened = OpenSocket(family, SOCK_STREAM, Socket::Kind::kListener);
  if (opened.err) return {nullptr, opened.err};
  const NativeSocket s = NativeOf(*opened.socket);
  if (Error err = SetListenOptions(s, family)) return {nullptr, err};
  // Turning V6ONLY off lets one IPv6 socket take IPv4 peers as well. It has to happen before the
  // bind, which fixes the choice.
  if (family == AF_INET6) {
    if (Error err = SetIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return {nullptr, err};
  }
  if (::bind(s, addr.get(), addr.len) != 0) return {nullptr, SyscallErr("bind", LastSocketError())};
  if (::listen(s, SOMAXCONN) != 0) return {nullptr, SyscallErr("listen", LastSocketError())};
  // Read back from the socket, so a listen on port 0 reports the port the system picked.
  Addr bound = SocketAddr(s, network, false);
  return {NewStreamListener(std::move(opened.socket), family, network, bound, unlink_path), {}};
}

UDPConnResult OpenUDP(int family, const std::optional<IPPort>& local,
                      const std::optional<IPPort>& remote) {
  auto opened = OpenSocket(family, SOCK_DGRAM, Socket::Kind::kDatagram);
  if (opened.err) return {nullptr, opened.err};
  const NativeSocket s = NativeOf(*opened.socket);
  if (family == AF_INET6) {
    if (Error err = SetIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return {nullptr, err};
  }
  // An endpoint that cannot be expressed in `family` fails as an unsupported address family, the
  // same cause as a system without that family gives.
  if (local) {
    auto sa = ToSockAddr(*local, family);
    if (!sa) return {nullptr, ErrAddressFamily()};
    if (::bind(s, sa->get(), sa->len) != 0) return {nullptr, SyscallErr("bind", LastSocketError())};
  }
  if (remote) {
    auto sa = ToSockAddr(*remote, family);
    if (!sa) return {nullptr, ErrAddressFamily()};
    // Connecting a datagram socket sends nothing and waits for no one: it fixes the peer for sends
    // and limits reads to that peer's datagrams.
    if (::connect(s, sa->get(), sa->len) != 0) {
      return {nullptr, SyscallErr("connect", LastSocketError())};
    }
  } else {
    IgnorePeerErrors(s);
  }
  Addr local_addr = SocketAddr(s, "udp", false);
  Addr remote_addr = remote ? SocketAddr(s, "udp", true) : Addr();
  return {
      std::make_shared<UDPSocketConn>(std::move(opened.socket), family, local_addr, remote_addr),
      {}};
}

// Limited to a listen on every address, marked by an empty IP with AF_INET6. A listen on "::1"
// names an IPv6 address, so it keeps its error instead of moving to IPv4.
bool RetryListenOnIPv4(const ListenAddr& la, const Error& err) {
  return err && la.family == AF_INET6 && la.endpoint.ip.empty() && Is(err, ErrAddressFamily());
}

ListenAddr ResolveListenAddr(std::string_view address) {
  ParsedAddress a = ParseAddress(address);
  // ":8080" and "[::]:8080" both give an empty IP, port 8080 and AF_INET6. The IP is left empty
  // rather than set to "::" because RetryListenOnIPv4 looks for that, and because the same
  // endpoint is then used for IPv4.
  if (a.err) return {{}, 0, a.err};
  // No host, or "::", means every local address: an IPv6 socket that takes IPv4 as well.
  if (a.host.empty() || a.host == "::") return {IPPort{{}, a.port, {}}, AF_INET6, {}};
  if (auto ep = LiteralEndpoint(a)) return {*ep, FamilyOf(ep->ip), {}};
  // A listen has no options and so no context of its own; the lookup runs under the background
  // one.
  ResolveResult r = ResolveHost(Background(), a.host);
  if (r.err) return {{}, 0, r.err};
  IP ip = PreferIPv4(r.ips);
  return {IPPort{ip, a.port, {}}, FamilyOf(ip), {}};
}

}  // namespace net_internal

namespace net_internal {

namespace {

Addr SourceOf(const DialOptions& options) {
  return options.local_addr ? Addr("tcp", *options.local_addr) : Addr();
}

// Adds the operation and both addresses to a bare cause. `addr` is empty while the dial has no
// endpoint yet, as when parsing or the lookup fails.
Error DialError(const DialOptions& options, Error cause, Addr addr) {
  return NewOpError("dial", "tcp", SourceOf(options), std::move(addr), std::move(cause));
}

}  // namespace

bool FindsThePathDown(const Error& err) {
  return Is(err, kErrNoRoute) || Is(err, kErrNetUnreachable);
}

DialPlan PlanTCPDial(std::string_view address, const DialOptions& options) {
  ParsedAddress parsed = ParseAddress(address);
  if (parsed.err) return {{}, DialError(options, parsed.err, {})};
  // The lookup ends with the dial's deadline, not the resolver's own time-out.
  DialOptions bounded = options;
  // Does nothing by default, so that it can be called after the lookup whether or not there was a
  // deadline.
  CancelFunc cancel = [] {};
  if (Time deadline = DialDeadline(options); !IsZero(deadline)) {
    std::tie(bounded.ctx, cancel) = WithDeadline(options.ctx, deadline);
  }
  Targets targets = DialTargets(parsed, bounded);
  // The bounded context serves the lookup alone. The plan holds plain endpoints, so ending the
  // context here does not touch the connects, which use the caller's options.
  cancel();
  if (targets.err) return {{}, DialError(options, targets.err, {})};
  return {std::move(targets.endpoints), {}};
}

ConnResult DialTCPEndpoints(const std::vector<IPPort>& endpoints, const DialOptions& options) {
  return DialTCPEndpointsThrough(endpoints, options, ConnectStream);
}

ConnResult DialTCPEndpointsThrough(
    const std::vector<IPPort>& endpoints, const DialOptions& options,
    const std::function<ConnResult(const ConnectRequest&)>& connect) {
  const Time deadline = DialDeadline(options);
  // `first` is the first failure of any kind, `reported` the first that is not a path being down.
  // If an IPv6 address has no route and the IPv4 one after it refuses, they hold the missing route
  // and the refusal, and the caller gets the refusal.
  Error first, reported;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const IPPort& ep = endpoints[i];
    Addr remote("tcp", ep);
    ConnectRequest req;
    req.network = "tcp";
    req.remote_addr = remote;
    req.options = &options;
    // Worked out anew for each address, so time an earlier one left unused passes to the rest.
    // With 12 s and 4 addresses the first gets 3 s; if it is refused at once, the second gets
    // about 4 s, and the last gets all that remains.
    req.deadline = PartialDeadline(Now(), deadline, endpoints.size() - i);
    int family = FamilyOf(ep.ip);
    auto sa = ToSockAddr(ep, family);
    std::optional<SockAddr> local;
    if (options.local_addr) local = ToSockAddr(*options.local_addr, family);
    Error err;
    // An endpoint or local address that does not fit the family counts as a failed attempt, and
    // the loop goes on to the next address.
    if (!sa || (options.local_addr && !local)) {
      err = DialError(options, ErrInvalidArgument(), remote);
    } else {
      req.remote = *sa;
      req.local = local;
      ConnResult r = connect(req);
      if (!r.err) return r;
      err = DialError(options, r.err, remote);
    }
    if (!first) first = err;
    // An address whose path is down (an IPv6 route that is missing, say) does not hide what a
    // later one answered (a refusal).
    if (!reported && !FindsThePathDown(err)) reported = err;
    // Once the context has ended, further attempts would only fail for the same reason. A time-out
    // of one attempt's share does not end the context, so the loop continues after it.
    if (options.ctx.Err()) break;
  }
  return {nullptr, reported ? reported : first};
}

}  // namespace net_internal

ConnResult DialTCP(std::string_view address, const DialOptions& options) {
  net_internal::DialPlan plan = net_internal::PlanTCPDial(address, options);
  if (plan.err) return {nullptr, plan.err};
  return net_internal::DialTCPEndpoints(plan.endpoints, options);
}

ListenResult ListenTCP(std::string_view address) {
  // Wraps each cause with the address as the caller wrote it, not as it was resolved.
  auto fail = [&](Error cause) {
    return ListenResult{nullptr, NewOpError("listen", "tcp", {}, Addr("tcp", std::string(address)),
                                            std::move(cause))};
  };
  net_internal::ListenAddr la = net_internal::ResolveListenAddr(address);
  if (la.err) return fail(la.err);
  auto sa = net_internal::ToSockAddr(la.endpoint, la.family);
  if (!sa) return fail(net_internal::ErrInvalidArgument());
  ListenResult r = net_internal::ListenStream(*sa, "tcp", "");
  // On a host without IPv6 the same endpoint, whose IP is empty, is bound once more as an IPv4
  // socket. If that fails too, its error replaces the first.
  if (net_internal::RetryListenOnIPv4(la, r.err)) {
    r = net_internal::ListenStream(*net_internal::ToSockAddr(la.endpoint, AF_INET), "tcp", "");
  }
  if (r.err) return fail(r.err);
  return r;
}

UDPConnResult ListenUDP(std::string_view address) {
  auto fail = [&](Error cause) {
    return UDPConnResult{nullptr, NewOpError("listen", "udp", {}, Addr("udp", std::string(address)),
                                             std::move(cause))};
  };
  net_internal::ListenAddr la = net_internal::ResolveListenAddr(address);
  if (la.err) return fail(la.err);
  UDPConnResult r = net_internal::OpenUDP(la.family, la.endpoint, std::nullopt);
  if (net_internal::RetryListenOnIPv4(la, r.err))
    r = net_internal::OpenUDP(AF_INET, la.endpoint, std::nullopt);
  if (r.err) return fail(r.err);
  return r;
}

UDPConnResult DialUDP(const UDPAddr& remote, const std::optional<UDPAddr>& local) {
  // The remote address decides the family; a local address has to fit it, or OpenUDP fails.
  int family = net_internal::FamilyOf(remote.ip);
  UDPConnResult r = net_internal::OpenUDP(family, local, remote);
  if (r.err) {
    r.err =
        NewOpError("dial", "udp", local ? Addr("udp", *local) : Addr(), Addr("udp", remote), r.err);
  }
  return r;
}

UDPConnResult DialUDP(std::string_view remote, std::string_view local) {
  ResolveAddrResult raddr = ResolveUDPAddr(remote);
  if (raddr.err) return {nullptr, NewOpError("dial", "udp", {}, {}, raddr.err)};
  std::optional<UDPAddr> laddr;
  // Without a local address the socket is not bound here, and the system chooses the address and
  // port when it connects.
  if (!local.empty()) {
    ResolveAddrResult l = ResolveUDPAddr(local);
    if (l.err) return {nullptr, NewOpError("dial", "udp", {}, {}, l.err)};
    laddr = l.addr;
  }
  // An empty remote host means this machine.
  if (raddr.addr.ip.empty()) raddr.addr.ip = IP::V4Loopback();
  return DialUDP(raddr.addr, laddr);
}

ConnResult DialUnix(std::string_view path, const DialOptions& options) {
  Addr remote("unix", std::string(path));
  auto sa = net_internal::UnixSockAddr(path);
  if (!sa) {
    return {nullptr, NewOpError("dial", "unix", {}, remote, net_internal::ErrInvalidArgument())};
  }
  net_internal::ConnectRequest req{*sa, std::nullopt, "unix", remote, &options};
  // A path is a single target, so the attempt gets the whole deadline instead of a share of it.
  req.deadline = net_internal::DialDeadline(options);
  ConnResult r = net_internal::ConnectStream(req);
  if (r.err) r.err = NewOpError("dial", "unix", {}, remote, r.err);
  return r;
}

ListenResult ListenUnix(std::string_view path) {
  Addr addr("unix", std::string(path));
  auto sa = net_internal::UnixSockAddr(path);
  if (!sa) {
    return {nullptr, NewOpError("listen", "unix", {}, addr, net_internal::ErrInvalidArgument())};
  }
  // The path is passed a second time as the file to remove when the listener closes; TCP listeners
  // pass an empty one.
  ListenResult r = net_internal::ListenStream(*sa, "unix", std::string(path));
  if (r.err) r.err = NewOpError("listen", "unix", {}, addr, r.err);
  return r;
}

}  // namespace qev::base
