// The admin API handlers: proxy status, reload, stop, the configuration file, the live
// configuration of one proxy or visitor, and the run-time store of proxies and visitors.
//
// A `Controller` reaches the running client only through its `ConfigManager`; each handler is an
// `APIHandler` (pkg/util/http), so a failure is answered with the status its `Error` carries:
// failures of the manager by their kind (invalid argument 400, not found 404, store disabled
// 404, conflict 409, anything else 500), with their whole text.
//
// `RegisterRoutes` puts the route table on an admin server's router: "/healthz" without
// authentication, then one sub-router for everything else behind the cross-origin guard, the
// authentication middleware and the request logger, in that order from the outside.
//
// The controller keeps no state beyond its two fields; handlers run concurrently.
#pragma once

#include <memory>
#include <string>

#include "client/configmgmt/configmgmt.h"
#include "client/http/model/model.h"
#include "pkg/util/http/api.h"
#include "pkg/util/http/server.h"

namespace qev::client::http {

class Controller {
 public:
  // `serverAddr` is the client's relay address, prefixed to tcp and udp remote addresses.
  Controller(std::string serverAddr, std::shared_ptr<configmgmt::ConfigManager> manager)
      : serverAddr_(std::move(serverAddr)), manager_(std::move(manager)) {}

  util::http::Result Reload(util::http::Context& ctx);
  util::http::Result Stop(util::http::Context& ctx);
  util::http::Result Status(util::http::Context& ctx);
  util::http::Result GetConfig(util::http::Context& ctx);
  util::http::Result PutConfig(util::http::Context& ctx);
  util::http::Result GetProxyConfig(util::http::Context& ctx);
  util::http::Result GetVisitorConfig(util::http::Context& ctx);

  util::http::Result ListStoreProxies(util::http::Context& ctx);
  util::http::Result GetStoreProxy(util::http::Context& ctx);
  util::http::Result CreateStoreProxy(util::http::Context& ctx);
  util::http::Result UpdateStoreProxy(util::http::Context& ctx);
  util::http::Result DeleteStoreProxy(util::http::Context& ctx);
  util::http::Result ListStoreVisitors(util::http::Context& ctx);
  util::http::Result GetStoreVisitor(util::http::Context& ctx);
  util::http::Result CreateStoreVisitor(util::http::Context& ctx);
  util::http::Result UpdateStoreVisitor(util::http::Context& ctx);
  util::http::Result DeleteStoreVisitor(util::http::Context& ctx);

  // One status row.
  model::ProxyStatusResp buildProxyStatusResp(const proxy::WorkingStatus& status);
  // The manager's failure as an `Error` with the status of its kind; none stays none.
  static base::Error toHTTPError(const base::Error& err);

 private:
  const std::string serverAddr_;
  const std::shared_ptr<configmgmt::ConfigManager> manager_;
};

// The admin route table on `helper.Router`; the store routes only when `storeEnabled`.
// `loopback` tells the cross-origin guard that the server listens on a loopback address.
void RegisterRoutes(const util::http::RouterRegisterHelper& helper,
                    std::shared_ptr<Controller> controller, bool storeEnabled, bool loopback);

}  // namespace qev::client::http
