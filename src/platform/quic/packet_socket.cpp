// The parts of the QUIC packet socket that are the same on every platform.
#include "platform/quic/packet_socket.h"

#include <cstring>

namespace qev::platform::quic::internal {
namespace {

// The IPv4 address of a v4 or v4-mapped endpoint, or nothing.
bool V4Of(const SockAddr& a, in_addr* ip, uint16_t* port) {
  if (a.storage.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a.storage);
    *ip = s->sin_addr;
    *port = s->sin_port;
    return true;
  }
  auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  if (a.storage.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
    std::memcpy(ip, &s6->sin6_addr.s6_addr[12], 4);
    *port = s6->sin6_port;
    return true;
  }
  return false;
}

}  // namespace

bool SameEndpoint(const SockAddr& a, const SockAddr& b) {
  in_addr ia, ib;
  uint16_t pa, pb;
  bool va = V4Of(a, &ia, &pa), vb = V4Of(b, &ib, &pb);
  if (va || vb) return va && vb && std::memcmp(&ia, &ib, sizeof ia) == 0 && pa == pb;
  if (a.storage.ss_family != AF_INET6 || b.storage.ss_family != AF_INET6) return false;
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
  return x->sin6_port == y->sin6_port &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

}  // namespace qev::platform::quic::internal
