// Host name resolution through the system resolver.
#include <algorithm>
#include <cstring>

#include "base/net_common.h"
#include "base/net_socket_win.h"

namespace qev::base::net_internal {
namespace {

const Error& ErrTemporaryFailure() {
  static const Error* err = new Error(NewError("temporary failure in name resolution"));
  return *err;
}

}  // namespace

ResolveResult SystemResolve(std::string_view host) {
  if (Error err = StartWinsock()) return {{}, err};
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  ADDRINFOW* list = nullptr;
  int rc = ::GetAddrInfoW(WideFromUTF8(host).c_str(), nullptr, &hints, &list);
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
        return {{}, ErrnoCause(rc)};
      default:
        return {{}, NewError("name resolution failed (code " + std::to_string(rc) + ")")};
    }
  }
  ResolveResult out;
  for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    std::memcpy(&sa.storage, ai->ai_addr, std::min(ai->ai_addrlen, sizeof sa.storage));
    sa.len = static_cast<int>(ai->ai_addrlen);
    IP ip = FromSockAddr(sa).ip;
    if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
  }
  ::FreeAddrInfoW(list);
  if (out.ips.empty()) out.err = kErrNoSuchHost;
  return out;
}

}  // namespace qev::base::net_internal
