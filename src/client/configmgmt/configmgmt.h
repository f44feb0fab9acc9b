// `ConfigManager`: everything the admin API may do with the running tunnel client: read the proxy
// status, look up the live configuration of one proxy or visitor, reload the configuration file,
// read and write that file, edit the run-time store of proxies and visitors, and stop the client.
//
// Every failure carries one of five error kinds, matched through any wrapping, and reads as the
// kind's text, a colon and a blank, then the detail ("conflict: already exists: proxy \"web\"");
// the admin API answers them with 400, 404, 409, 404 and 500. A failure of the file system while
// writing the configuration file carries no kind.
//
// Implementations are safe from any number of requests at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "client/proxy/wrapper.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/config/v1/visitor.h"

namespace qev::client::configmgmt {

inline const base::Error ErrInvalidArgument = base::NewError("invalid argument");
inline const base::Error ErrNotFound = base::NewError("not found");
inline const base::Error ErrConflict = base::NewError("conflict");
inline const base::Error ErrStoreDisabled = base::NewError("store disabled");
inline const base::Error ErrApplyConfig = base::NewError("apply config failed");

using ProxyPtr = std::shared_ptr<config::v1::ProxyConfigurer>;
using VisitorPtr = std::shared_ptr<config::v1::VisitorConfigurer>;
using StoredProxy = std::shared_ptr<const config::v1::ProxyConfigurer>;
using StoredVisitor = std::shared_ptr<const config::v1::VisitorConfigurer>;

template <class T>
struct [[nodiscard]] Result {
  T value;
  base::Error err;
};

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;

  // A copy of the stored record, or a failure.
  virtual Result<ProxyPtr> CreateStoreProxy(ProxyPtr cfg) = 0;
  virtual Result<VisitorPtr> CreateStoreVisitor(VisitorPtr cfg) = 0;
  virtual base::Error DeleteStoreProxy(const std::string& name) = 0;
  virtual base::Error DeleteStoreVisitor(const std::string& name) = 0;
  // The live proxy's configuration, else the store's record, else none.
  virtual StoredProxy GetProxyConfig(const std::string& name) = 0;
  // The status of every proxy of the current session; empty without one.
  virtual std::vector<proxy::WorkingStatus> GetProxyStatus() = 0;
  // The store's record itself.
  virtual Result<StoredProxy> GetStoreProxy(const std::string& name) = 0;
  virtual Result<StoredVisitor> GetStoreVisitor(const std::string& name) = 0;
  virtual StoredVisitor GetVisitorConfig(const std::string& name) = 0;
  virtual void GracefulClose(base::Duration drain) = 0;
  // Whether the store holds an enabled proxy `name` (an absent `enabled` counts as true).
  virtual bool IsStoreProxyEnabled(const std::string& name) = 0;
  virtual Result<std::vector<StoredProxy>> ListStoreProxies() = 0;
  virtual Result<std::vector<StoredVisitor>> ListStoreVisitors() = 0;
  virtual Result<std::string> ReadConfigFile() = 0;
  // Reloads the configuration file and applies it to the running client.
  virtual base::Error ReloadFromFile(bool strict) = 0;
  virtual bool StoreEnabled() = 0;
  virtual Result<ProxyPtr> UpdateStoreProxy(const std::string& name, ProxyPtr cfg) = 0;
  virtual Result<VisitorPtr> UpdateStoreVisitor(const std::string& name, VisitorPtr cfg) = 0;
  // Replaces the configuration file's content; does not reload.
  virtual base::Error WriteConfigFile(const std::string& content) = 0;
};

// "<kind>: <detail>", matchable as `kind`.
base::Error KindError(const base::Error& kind, const std::string& detail);

}  // namespace qev::client::configmgmt
