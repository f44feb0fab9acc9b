// Socket addresses in the system's form and back, the same code on every platform (the
// declarations are in the platform's socket header).
#ifdef _WIN32
#include "base/net_socket_win.h"
// After the socket headers, which they need.
#include <afunix.h>
#include <netioapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/net_socket_posix.h"
#endif

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/net.h"

namespace qev::base::net_internal {
namespace {

#ifdef _WIN32
// IF_MAX_STRING_SIZE leaves out the terminating zero, so one is added, while IF_NAMESIZE already
// counts it.
constexpr size_t kInterfaceNameSize = IF_MAX_STRING_SIZE + 1;
#else
constexpr size_t kInterfaceNameSize = IF_NAMESIZE;
#endif

}  // namespace

int FamilyOf(const IP& ip) {
  return ip.empty() || ip.IsV4() ? AF_INET : AF_INET6;
}

// The port is cut to 16 bits, so it must already lie within 0 to 65535. A zone matters only on the
// AF_INET6 path; for AF_INET it is ignored.
std::optional<SockAddr> ToSockAddr(const IPPort& ep, int family) {
  SockAddr out;
  if (family == AF_INET) {
    auto v4 = ep.ip.empty() ? IP::V4(0, 0, 0, 0) : ep.ip.To4();
    if (!v4) return std::nullopt;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(ep.port));
    std::memcpy(&sin->sin_addr, v4->Bytes().data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(ep.port));
  // The unspecified address stays all zeros; IPv4 reaches an AF_INET6 socket IPv4-mapped.
  if (!ep.ip.empty() && !(ep.ip.IsV4() && ep.ip.IsUnspecified())) {
    std::memcpy(&sin6->sin6_addr, ep.ip.To16().Bytes().data(), 16);
  }
  if (!ep.zone.empty()) {
    std::optional<unsigned> index = ZoneIndex(ep.zone);
    if (!index) return std::nullopt;
    sin6->sin6_scope_id = *index;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

// A family other than the two IP ones gives an empty IPPort. The results of FromBytes are
// dereferenced unchecked, which relies on it accepting lengths 4 and 16.
IPPort FromSockAddr(const SockAddr& sa) {
  IPPort out;
  if (sa.storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa.storage);
    out.ip = *IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    out.port = ntohs(sin->sin_port);
  } else if (sa.storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa.storage);
    out.ip = *IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
    out.port = ntohs(sin6->sin6_port);
    if (sin6->sin6_scope_id != 0) {
      out.zone = InterfaceName(sin6->sin6_scope_id);
      // An interface that has no name is shown by number, say "7", which ZoneIndex can parse back
      // to 7.
      if (out.zone.empty()) out.zone = std::to_string(sin6->sin6_scope_id);
    }
  }
  return out;
}

std::optional<SockAddr> UnixSockAddr(std::string_view path) {
  SockAddr out;
  auto* sun = reinterpret_cast<sockaddr_un*>(&out.storage);
  // One byte must remain for the terminating zero, so with a 108-byte sun_path the longest path is
  // 107 bytes.
  if (path.empty() || path.size() >= sizeof(sun->sun_path)) return std::nullopt;
  sun->sun_family = AF_UNIX;
  std::memcpy(sun->sun_path, path.data(), path.size());
  // The zeroed storage supplies the terminator, and the + 1 counts it. With sun_path at offset 2,
  // "/tmp/s" gives 2 + 6 + 1 = 9.
  out.len = static_cast<decltype(out.len)>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

Addr AddrOf(const SockAddr& sa, const std::string& network) {
  if (sa.storage.ss_family == AF_UNIX) {
    const auto* sun = reinterpret_cast<const sockaddr_un*>(&sa.storage);
    size_t len = static_cast<size_t>(sa.len);
    // An unnamed socket reports a length that ends before sun_path, so max is 0 and the path comes
    // out empty. strnlen also stops at max because the system need not terminate the path.
    size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return Addr(network, std::string(sun->sun_path, ::strnlen(sun->sun_path, max)));
  }
  return Addr(network, FromSockAddr(sa));
}

}  // namespace qev::base::net_internal

namespace qev::base {

// Names are tried before numbers, so an interface actually called "7" wins over index 7. A number
// must fill the whole text ("7x" fails) and is not checked against the existing interfaces.
std::optional<unsigned> ZoneIndex(std::string_view zone) {
  if (zone.empty()) return 0u;
  std::string name(zone);
  if (unsigned index = ::if_nametoindex(name.c_str())) return index;
  unsigned index = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  if (ec != std::errc() || end != zone.data() + zone.size()) return std::nullopt;
  return index;
}

// Empty when the system knows no interface by that index; FromSockAddr relies on this for its
// fallback.
std::string InterfaceName(unsigned index) {
  char name[net_internal::kInterfaceNameSize] = {};
  return ::if_indextoname(index, name) ? std::string(name) : std::string();
}

}  // namespace qev::base
