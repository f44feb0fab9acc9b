// `serviceConfigManager`: the `ConfigManager` (client/configmgmt) of a running `Service`.
//
// It keeps no state of its own: every operation reads the service's current state under the
// service's locks (the reload lock first; under it the control lock's read side, briefly). File
// reloads and store changes hold the reload lock from before they touch a source until the
// running client has been updated; lookups hold it only to read the store pointer. The plugin
// reload step of a file reload runs after the reload lock is released.
//
// The configuration file is written under a lock of its own: into a new file in the folder of
// the file (of its target, for a symbolic link), flushed and renamed over it, keeping an existing
// file's permissions; where that folder takes no new file but the file itself may be written,
// the file is written in place.
//
// The service must outlive the manager; the admin server that uses it is closed, and its
// handlers have ended, before `Run` of the service returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "client/configmgmt/configmgmt.h"
#include "pkg/config/source/store.h"

namespace qev::client {

class Service;

class serviceConfigManager final : public configmgmt::ConfigManager {
 public:
  explicit serviceConfigManager(Service* svr) : svr_(svr) {}

  configmgmt::Result<configmgmt::ProxyPtr> CreateStoreProxy(configmgmt::ProxyPtr cfg) override;
  configmgmt::Result<configmgmt::VisitorPtr> CreateStoreVisitor(
      configmgmt::VisitorPtr cfg) override;
  base::Error DeleteStoreProxy(const std::string& name) override;
  base::Error DeleteStoreVisitor(const std::string& name) override;
  configmgmt::StoredProxy GetProxyConfig(const std::string& name) override;
  std::vector<proxy::WorkingStatus> GetProxyStatus() override;
  configmgmt::Result<configmgmt::StoredProxy> GetStoreProxy(const std::string& name) override;
  configmgmt::Result<configmgmt::StoredVisitor> GetStoreVisitor(const std::string& name) override;
  configmgmt::StoredVisitor GetVisitorConfig(const std::string& name) override;
  void GracefulClose(base::Duration drain) override;
  bool IsStoreProxyEnabled(const std::string& name) override;
  configmgmt::Result<std::vector<configmgmt::StoredProxy>> ListStoreProxies() override;
  configmgmt::Result<std::vector<configmgmt::StoredVisitor>> ListStoreVisitors() override;
  configmgmt::Result<std::string> ReadConfigFile() override;
  base::Error ReloadFromFile(bool strict) override;
  bool StoreEnabled() override;
  configmgmt::Result<configmgmt::ProxyPtr> UpdateStoreProxy(const std::string& name,
                                                            configmgmt::ProxyPtr cfg) override;
  configmgmt::Result<configmgmt::VisitorPtr> UpdateStoreVisitor(
      const std::string& name, configmgmt::VisitorPtr cfg) override;
  base::Error WriteConfigFile(const std::string& content) override;

 private:
  std::shared_ptr<config::source::StoreSource> store();
  // The caller holds the reload lock through `step` and the re-apply of the sources.
  base::Error mutate(const std::function<base::Error(config::source::StoreSource&)>& step);

  // The store operations, written once for both kinds of record; `Records` names the kind's
  // word, its validation and its store calls.
  template <class Records>
  configmgmt::Result<std::vector<typename Records::Stored>> listStored();
  template <class Records>
  configmgmt::Result<typename Records::Stored> getStored(const std::string& name);
  template <class Records>
  configmgmt::Result<typename Records::Ptr> createStored(typename Records::Ptr cfg);
  template <class Records>
  configmgmt::Result<typename Records::Ptr> updateStored(const std::string& name,
                                                         typename Records::Ptr cfg);
  template <class Records>
  base::Error deleteStored(const std::string& name);
  // Under the reload lock: `step` through `mutate`, then a copy of the stored record `name`,
  // logged as "store: <done> <kind> <name>".
  template <class Records>
  configmgmt::Result<typename Records::Ptr> changeStored(
      const std::string& name, const std::function<base::Error(config::source::StoreSource&)>& step,
      std::string_view done);

  Service* const svr_;
  base::Mutex writeMu_;  // serialises writes of the configuration file
};

}  // namespace qev::client
