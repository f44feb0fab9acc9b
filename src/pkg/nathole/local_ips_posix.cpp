#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "pkg/nathole/discovery.h"

namespace qev::nathole {

LocalIPsResult ListAllLocalIPs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return {{}, base::Errorf("route ip+net: %s", std::strerror(errno))};
  }
  LocalIPsResult out;
  for (struct ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      out.ips.push_back(base::IP::V4(b[0], b[1], b[2], b[3]));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      out.ips.push_back(base::IP::V6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qev::nathole
