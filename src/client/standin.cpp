// The stand-ins behind the manager interfaces of managers.h, until the proxies, visitors and the
// virtual network have their own packages.
#include <map>
#include <mutex>

#include "base/format.h"
#include "client/managers.h"
#include "client/version.h"
#include "pkg/util/xlog/xlog.h"

namespace qev::client {

namespace {

// Registers each proxy once, withdraws it when it goes, and gives its work connections to the
// callback.
class StandInProxyManager final : public ProxyManager {
 public:
  explicit StandInProxyManager(ProxyManagerOptions o) : opts_(std::move(o)) {}

  void UpdateAll(const config::ProxyList& proxies) override {
    std::lock_guard lock(mu_);
    std::map<std::string, std::shared_ptr<config::v1::ProxyConfigurer>> wanted;
    for (const auto& p : proxies) wanted[p->GetBaseConfig()->Name] = p;
    for (auto it = proxies_.begin(); it != proxies_.end();) {
      auto w = wanted.find(it->first);
      if (w != wanted.end() && w->second->Equals(*it->second)) {
        ++it;
        continue;
      }
      Withdraw(it->first);
      it = proxies_.erase(it);
    }
    for (const auto& p : proxies) {
      const std::string& name = p->GetBaseConfig()->Name;
      if (proxies_.count(name)) continue;
      proxies_[name] = p;
      auto m = std::make_shared<msg::NewProxy>();
      p->MarshalToMsg(m.get());
      m->ProxyName = WireName(opts_.common->User, name);
      opts_.transporter->Send(m);
    }
  }

  base::Error StartProxy(const std::string& name, const std::string& remoteAddr,
                         const std::string& errText) override {
    std::lock_guard lock(mu_);
    if (!proxies_.count(name)) return base::Errorf("proxy [%s] not found", name);
    if (!errText.empty()) return base::NewError(errText);
    return {};
  }

  void HandleWorkConn(const std::string& name, base::ConnPtr conn,
                      const msg::StartWorkConn& m) override {
    std::shared_ptr<config::v1::ProxyConfigurer> cfg;
    HandleWorkConnFunc cb;
    {
      std::lock_guard lock(mu_);
      auto it = proxies_.find(name);
      if (it != proxies_.end()) cfg = it->second;
      cb = cb_;
    }
    // Without a proxy behind it the stand-in can only hand the connection to the callback.
    if (!cfg || !cb || cb(*cfg->GetBaseConfig(), conn, m)) conn->Close();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    for (const auto& [name, p] : proxies_) Withdraw(name);
    proxies_.clear();
  }

  void SetInWorkConnCallback(HandleWorkConnFunc cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }

 private:
  void Withdraw(const std::string& name) {
    auto m = std::make_shared<msg::CloseProxy>();
    m->ProxyName = WireName(opts_.common->User, name);
    opts_.transporter->Send(m);
  }

  const ProxyManagerOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<config::v1::ProxyConfigurer>> proxies_;
  HandleWorkConnFunc cb_;
};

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

ProxyManagerPtr NewProxyManager(ProxyManagerOptions options) {
  return std::make_shared<StandInProxyManager>(std::move(options));
}

VisitorManagerPtr NewVisitorManager(VisitorManagerOptions options) {
  return std::make_shared<StandInVisitorManager>();
}

VnetControllerPtr NewVnetController(const std::string& address) {
  return std::make_shared<UnsupportedVnet>();
}

}  // namespace qev::client
