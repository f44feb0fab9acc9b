// `Service` is the embedded tunnel client as one object.
//
// `NewService` builds it from a client configuration and a configuration-source aggregator;
// `Run` logs in to the relay server with retries (waits of about 2, 4 and 8 seconds, then every
// 10; with `loginFailExit` a failed first login ends `Run`), keeps exactly one control session
// (`Control`, control.h) and logs in again whenever it ends (at once, then up to 3 quick retries
// 200 to 300 ms apart per minute, otherwise doubling waits up to 20 seconds), until the run
// context ends or `GracefulClose` is called. A new login carries the run id of the previous one.
//
// Lifecycle: built -> running (`Run`) -> closing (`GracefulClose`, or the caller's context
// ends) -> stopped: the sources are detached, the control is closed after its drain time, and
// no login that was in flight can install a control afterwards (it closes its own). A `Run`
// after `GracefulClose` returns the cancellation error at once.
//
// Tasks: `Run` returns only after every task the service started has ended: its re-login task,
// the admin, metrics and virtual-network tasks, and every control with all of its tasks (a
// control that `stop` closes is waited for, control.h). The run context carries the service's
// task owner (base/task_owner.h), which `Run` ends last: it waits for a control that a new login
// replaced (off the login's path, so that a work connection in its local dial holds up neither
// the login nor a reload), the attempts and lookups that dials left behind, and it closes the
// connections joined for visitors that have closed.
// `GracefulClose` before `Run` completes the same way; after `Run` began it starts the end, and
// the end is complete when `Run` returns.
//
// With `webServer.port` set, `NewService` builds the admin server (pkg/util/http) with the admin
// routes (client/http); with `metricsServer.port` set, the metrics server with the runtime
// metrics (pkg/metrics/text). Both listen from then on; `Run` serves them, each on a task of its
// own, and `stop` closes them (`Run` returns after their tasks have ended).
//
// Locks: the reload lock first; under it the configuration lock and the control lock are taken
// one after the other, never together; the lifecycle lock is never held with another. `stop`
// holds the control lock through the control's drain.
//
// Every public operation may be called from any task. The clock in the options must outlive the
// service.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/task_owner.h"
#include "client/connector.h"
#include "client/control.h"
#include "client/managers.h"
#include "client/proxy/wrapper.h"
#include "pkg/auth/auth.h"
#include "pkg/config/source/source.h"
#include "pkg/config/source/store.h"
#include "pkg/config/v1/common.h"
#include "pkg/msg/msg.h"
#include "pkg/policy/security/security.h"
#include "pkg/util/wait/wait.h"
#include "platform/tun/tun.h"

namespace qev::util::http {
class Server;
}

namespace qev::client {

struct ServiceOptions {
  // The client-wide settings; required. `NewService` completes them.
  std::shared_ptr<config::v1::ClientCommonConfig> Common;
  // Where the proxies and visitors come from; required.
  std::shared_ptr<config::source::Aggregator> ConfigSourceAggregator;
  // Kept for the configuration manager.
  policy::security::UnsafeFeatures UnsafeFeatures;
  // The configuration file the configuration manager reloads; empty when there is none.
  std::string ConfigFilePath;
  // Sent inside every `Login` when present.
  std::optional<msg::ClientSpec> ClientSpec;
  // Makes the connector of each login; NewConnector when empty.
  client::ConnectorCreator ConnectorCreator;
  // Opens the TUN device of the virtual network; platform::tun::Open when empty. A seam for
  // tests.
  platform::tun::Opener TunOpener;
  // Handed to every proxy manager; false from it means it kept the connection.
  HandleWorkConnFunc HandleWorkConnCb;
  // The source of every wait of the service and its controls (login back-off, heartbeats,
  // drain); nullptr: the real clock. A seam for tests.
  base::Clock* Clock = nullptr;
  // The live work connections of a session at most; 0: kMaxWorkConns. A seam for tests.
  size_t MaxWorkConns = 0;
};

class Service {
  struct Passkey {};

 public:
  struct Result;
  static Result NewService(ServiceOptions options);
  Service(Passkey, ServiceOptions options, std::shared_ptr<auth::ClientAuth> auth,
          config::ProxyList proxies, config::VisitorList visitors,
          std::shared_ptr<util::http::Server> webServer,
          std::shared_ptr<util::http::Server> metricsServer);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Blocks until the client ends.
  base::Error Run(const base::Context& ctx);
  // Ends the client, letting the control drain for `drain` first.
  void GracefulClose(base::Duration drain);
  void Close() { GracefulClose(base::Duration::zero()); }

  base::Error UpdateAllConfigurer(const config::ProxyList& proxies,
                                  const config::VisitorList& visitors);
  base::Error UpdateConfigSource(std::shared_ptr<const config::v1::ClientCommonConfig> common,
                                 const config::ProxyList& proxies,
                                 const config::VisitorList& visitors);

  // For the configuration manager and the admin routes: the status of the current control's
  // proxy `name`, and its visitor `name`'s configuration; none without a control.
  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name);
  std::shared_ptr<config::v1::VisitorConfigurer> getVisitorCfg(const std::string& name);

 private:
  friend struct ServiceTestHooks;
  friend class serviceConfigManager;

  // The reload paths of the configuration manager; the caller holds `reloadMu_`.
  base::Error reloadConfigFromSourcesLocked() REQUIRES(reloadMu_);
  base::Error updateConfigSourceLocked(std::shared_ptr<const config::v1::ClientCommonConfig> common,
                                       const config::ProxyList& proxies,
                                       const config::VisitorList& visitors) REQUIRES(reloadMu_);
  base::Error updateAllConfigurerLocked(const config::ProxyList& proxies,
                                        const config::VisitorList& visitors) REQUIRES(reloadMu_);

  // The admin route table on the admin server (client/http).
  void registerRouteHandlers();
  // Serves `server` on a new task, with its log lines ("<what> listen on %s").
  static base::Task serveTask(std::shared_ptr<util::http::Server> server, const char* what);

  // One login loop; returns when a login succeeded or the run context ended.
  void loopLoginUntilSuccess(base::Duration maxInterval, bool exitOnFailure);
  util::wait::RunResult loginAttempt(bool exitOnFailure);
  void keepControllerWorking();
  void stop();
  ControlPtr currentControl();

  // Guards ctl_ and stopped_.
  base::SharedMutex ctlMu_;
  ControlPtr ctl_ GUARDED_BY(ctlMu_);
  // Set by stop under ctlMu_: no control may be installed any more.
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> gracefulShutdownDuration_{0};  // nanoseconds

  std::string runID_;  // of the last login; the login loops only, one at a time
  const std::shared_ptr<auth::ClientAuth> auth_;
  const VnetControllerPtr vnetController_;

  // Guards reloadCommon_, proxyCfgs_, visitorCfgs_.
  base::SharedMutex cfgMu_;
  std::shared_ptr<const config::v1::ClientCommonConfig> reloadCommon_ GUARDED_BY(cfgMu_);
  config::ProxyList proxyCfgs_ GUARDED_BY(cfgMu_);
  config::VisitorList visitorCfgs_ GUARDED_BY(cfgMu_);

  // Serialises applying configuration to a control, reloads and detaching the sources.
  base::Mutex reloadMu_ ACQUIRED_BEFORE(cfgMu_, ctlMu_);
  const ClientCommonConfigPtr common_;
  const std::optional<msg::ClientSpec> clientSpec_;
  std::shared_ptr<config::source::Aggregator> aggregator_ GUARDED_BY(reloadMu_);
  std::shared_ptr<config::source::StoreSource> storeSource_ GUARDED_BY(reloadMu_);
  const policy::security::UnsafeFeatures unsafeFeatures_;
  const std::string configFilePath_;
  const ConnectorCreator connectorCreator_;
  const HandleWorkConnFunc handleWorkConnCb_;
  base::Clock* const clock_;
  const size_t maxWorkConns_;
  std::function<void()> afterLogin_;  // test hook, set before Run
  // The optional admin and metrics servers: built listening, served by Run, closed by stop.
  std::shared_ptr<util::http::Server> webServer_;
  std::shared_ptr<util::http::Server> metricsServer_;

  // Guards closed_, and the setting of ctx_ and cancel_; never held with another lock. Run sets
  // the two once, before it starts the tasks that read them without the lock.
  base::Mutex lifecycleMu_;
  base::Context ctx_;
  base::CancelCauseFunc cancel_;
  bool closed_ GUARDED_BY(lifecycleMu_) = false;
  // Carried by the run context; closed once Run's tasks and controls have ended.
  const base::TaskOwnerPtr owner_ = std::make_shared<base::TaskOwner>();
};

struct [[nodiscard]] Service::Result {
  std::shared_ptr<Service> service;
  base::Error err;
};

// Test access to a service's inner steps.
struct ServiceTestHooks {
  // Runs `fn` in every login attempt between a successful login and the installing of its
  // control (on the login's task).
  static void SetAfterLogin(Service& s, std::function<void()> fn) { s.afterLogin_ = std::move(fn); }
  static bool Stopped(const Service& s) { return s.stopped_.load(); }
  // The current control, held weakly.
  static std::weak_ptr<Control> CurrentControl(Service& s) { return s.currentControl(); }
  // Hands `conn` to the visitor `name` of the current control, as another visitor does.
  static base::Error TransferConn(Service& s, const std::string& name, base::ConnPtr conn) {
    ControlPtr c = s.currentControl();
    return c ? c->TransferConn(name, std::move(conn)) : base::NewError("no control session");
  }
};

}  // namespace qev::client
