// Host name resolution through the system resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/net_dial.h"
#include "base/net_socket_posix.h"

namespace qev::base::net_internal {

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
  ResolveResult out = CollectAddresses(list);
  ::freeaddrinfo(list);
  return out;
}

}  // namespace qev::base::net_internal
