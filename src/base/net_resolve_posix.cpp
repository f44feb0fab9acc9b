// Host name resolution through the system resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/net_common.h"
#include "base/net_socket_posix.h"

namespace qev::base::net_internal {
namespace {

const Error& ErrTemporaryFailure() {
  static const Error* err = new Error(NewError("temporary failure in name resolution"));
  return *err;
}

}  // namespace

ResolveResult SystemResolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
        return {{}, kErrNoSuchHost};
      case EAI_AGAIN:
        return {{}, ErrTemporaryFailure()};
      case EAI_SYSTEM:
        return {{}, ErrnoCause(errno)};
      default:
        return {{}, NewError("name resolution failed (code " + std::to_string(rc) + ")")};
    }
  }
  ResolveResult out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    std::memcpy(&sa.storage, ai->ai_addr, ai->ai_addrlen);
    sa.len = ai->ai_addrlen;
    IP ip = FromSockAddr(sa).ip;
    if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
  }
  ::freeaddrinfo(list);
  if (out.ips.empty()) out.err = kErrNoSuchHost;
  return out;
}

}  // namespace qev::base::net_internal
