// Windows has no network namespaces and no TUN devices: tests of real devices skip.
#include "platform/tun/testns/testns.h"

namespace qev::platform::tun::testns {

std::string Unavailable() {
  return "no TUN devices or network namespaces on this platform";
}

bool InNewNetns(const std::function<void()>& fn) {
  return false;
}

}  // namespace qev::platform::tun::testns
