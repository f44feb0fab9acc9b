/*
 * Turns a socket address from the system's interface lists into a base::IP by copying its raw
 * bytes.
 */
#include "pkg/nathole/local_ips.h"

#include <array>
#include <cstring>

namespace qev::nathole::internal {

std::optional<base::IP> InterfaceIP(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    // The address is stored in network order, so b[0] is the first octet on every host and no byte
    // swap is needed.
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return base::IP::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return base::IP::V6(bytes);
  }
  return std::nullopt;
}

}  // namespace qev::nathole::internal
