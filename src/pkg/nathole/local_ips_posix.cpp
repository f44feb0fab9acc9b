/*
 * Collects interface addresses from the list that getifaddrs allocates, copying each IP out before
 * the list is freed.
 */
#include <ifaddrs.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "pkg/nathole/discovery.h"
#include "pkg/nathole/local_ips.h"

namespace qev::nathole {

LocalIPsResult ListAllLocalIPs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return {{}, base::Errorf("route ip+net: %s", std::strerror(errno))};
  }
  LocalIPsResult out;
  for (struct ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface may have no address at all, and InterfaceIP would dereference the null pointer.
    if (!it->ifa_addr) continue;
    if (auto ip = internal::InterfaceIP(it->ifa_addr)) out.ips.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qev::nathole
