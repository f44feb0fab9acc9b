// The stand-ins behind the manager interfaces of managers.h, until the visitors and the virtual
// network have their own packages (the proxy manager is client/proxy's).
#include <map>
#include <mutex>

#include "base/format.h"
#include "client/managers.h"
#include "client/version.h"
#include "pkg/util/xlog/xlog.h"

namespace qev::client {

namespace {

// Keeps the visitor records; no visitor runs.
class StandInVisitorManager final : public VisitorManager {
 public:
  void UpdateAll(const config::VisitorList& visitors) override {
    std::lock_guard lock(mu_);
    visitors_.clear();
    for (const auto& v : visitors) visitors_[v->GetBaseConfig()->Name] = v;
  }

  base::Error TransferConn(const std::string& name, base::ConnPtr conn) override {
    conn->Close();
    return base::Errorf("visitor [%s] not found", name);
  }

  std::shared_ptr<config::v1::VisitorConfigurer> GetVisitorCfg(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = visitors_.find(name);
    return it == visitors_.end() ? nullptr : it->second;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    visitors_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<config::v1::VisitorConfigurer>> visitors_;
};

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

VisitorManagerPtr NewVisitorManager(VisitorManagerOptions options) {
  return std::make_shared<StandInVisitorManager>();
}

VnetControllerPtr NewVnetController(const std::string& address) {
  return std::make_shared<UnsupportedVnet>();
}

}  // namespace qev::client
