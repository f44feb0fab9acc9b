// Host name resolution through the system resolver, and the hook that may replace it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/net.h"
#include "base/net_dial_win.h"
#include "base/net_socket_win.h"

namespace qev::base {
namespace {

std::mutex hook_mu;
// Guarded by hook_mu; null: the system resolver. Callers run a copy of the pointer, so a hook
// replaced while a resolution runs lives until it returns.
std::shared_ptr<const ResolveHostHook> resolve_hook;

const Error& ErrTemporaryFailure() {
  static const Error* err = new Error(NewError("temporary failure in name resolution"));
  return *err;
}

ResolveResult SystemResolve(std::string_view host) {
  if (Error err = net_internal::StartWinsock()) return {{}, err};
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  ADDRINFOW* list = nullptr;
  int rc = ::GetAddrInfoW(net_internal::WideFromUTF8(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    switch (rc) {
      case WSAHOST_NOT_FOUND:
      case WSANO_DATA:
        return {{}, kErrNoSuchHost};
      case WSATRY_AGAIN:
        return {{}, ErrTemporaryFailure()};
      case WSA_NOT_ENOUGH_MEMORY:
      case WSAEINVAL:
      case WSANOTINITIALISED:
        return {{}, net_internal::ErrnoCause(rc)};
      default:
        return {{}, NewError("name resolution failed (code " + std::to_string(rc) + ")")};
    }
  }
  ResolveResult out;
  for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    net_internal::SockAddr sa;
    std::memcpy(&sa.storage, ai->ai_addr, std::min(ai->ai_addrlen, sizeof sa.storage));
    sa.len = static_cast<int>(ai->ai_addrlen);
    IP ip = net_internal::FromSockAddr(sa).ip;
    if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
  }
  ::FreeAddrInfoW(list);
  if (out.ips.empty()) out.err = kErrNoSuchHost;
  return out;
}

}  // namespace

void SetResolveHostHook(ResolveHostHook hook) {
  auto next = hook ? std::make_shared<const ResolveHostHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mu);
  resolve_hook.swap(next);
}

ResolveResult ResolveHost(const Context& ctx, std::string_view host) {
  if (auto ip = ParseIP(host)) return {{*ip}, {}};
  std::shared_ptr<const ResolveHostHook> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = resolve_hook;
  }
  ResolveResult r = hook ? (*hook)(ctx, host) : SystemResolve(host);
  if (!r.err && r.ips.empty()) r.err = kErrNoSuchHost;
  if (r.err) {
    r.ips.clear();
    r.err = WrapWithText("lookup " + std::string(host) + ": " + r.err.Text(), r.err);
  }
  return r;
}

namespace {

ResolveAddrResult ResolveAddr(std::string_view address) {
  net_internal::ParsedAddress a = net_internal::ParseAddress(address);
  if (a.err) return {{}, a.err};
  IPPort out{{}, a.port, a.zone};
  if (a.host.empty()) return {out, {}};
  ResolveResult r = ResolveHost(Background(), a.host);
  if (r.err) return {{}, r.err};
  out.ip = net_internal::PreferIPv4(r.ips);
  return {out, {}};
}

}  // namespace

ResolveAddrResult ResolveUDPAddr(std::string_view address) {
  return ResolveAddr(address);
}

ResolveAddrResult ResolveTCPAddr(std::string_view address) {
  return ResolveAddr(address);
}

}  // namespace qev::base
