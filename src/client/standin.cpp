// The virtual-network controller of managers.h on this platform: it reports that there is no
// virtual network here.
#include "base/format.h"
#include "client/managers.h"
#include "client/version.h"

namespace qev::client {

namespace {

// This platform has no TUN device yet.
class UnsupportedVnet final : public VnetController {
 public:
  base::Error Init() override {
    return base::Errorf("virtual net is not supported on this platform (%s/%s)", kBuildOS,
                        kBuildArch);
  }
  base::Error Run() override { return Init(); }
  base::Error Close() override { return {}; }
};

}  // namespace

VnetControllerPtr NewVnetController(const std::string& address) {
  return std::make_shared<UnsupportedVnet>();
}

}  // namespace qev::client
