// Host name resolution through the system resolver.
#include "base/net_dial.h"
#include "base/net_socket_win.h"

namespace qev::base::net_internal {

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
  ResolveResult out = CollectAddresses(list);
  ::FreeAddrInfoW(list);
  return out;
}

}  // namespace qev::base::net_internal
