// Windows has no TUN device that this program could open: the virtual network is not available.
#include "platform/tun/tun.h"

namespace qev::platform::tun {

OpenResult Open(const base::Context& ctx, const std::string& addr) {
  return {nullptr, UnsupportedError()};
}

}  // namespace qev::platform::tun
