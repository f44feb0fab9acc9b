// Dialing and listening on TCP and UDP endpoints, over the platform's sockets.
#include "base/net_dial.h"
#include "base/net.h"

namespace qev::base {
namespace net_internal {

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
      if (!first) first = fail(net_internal::ErrInvalidArgument(), remote).err;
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
  if (!sa) return fail(net_internal::ErrInvalidArgument());
  ListenResult r = net_internal::ListenStream(*sa, "tcp", "");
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
  ListenResult r = net_internal::ListenStream(*sa, "unix", std::string(path));
  if (r.err) r.err = NewOpError("listen", "unix", {}, addr, r.err);
  return r;
}

}  // namespace qev::base
