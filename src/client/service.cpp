/*
 * Builds the client from its options, then drives login, session supervision, reloads and teardown
 * around one shared pointer, the current control. `Run` performs the first login on its own task
 * and then only waits for its context, while a second task waits for each control to end and logs
 * in again. A reload stores the new proxy and visitor lists and pushes them to the current
 * control; a login copies the same lists into the control it starts, and the reload lock keeps the
 * two from interleaving. Teardown goes through `stop`, called by the exit guard in `Run`, or by
 * `GracefulClose` when `Run` has not begun.
 */
#include "client/service.h"
#include "base/mutex.h"

#include <utility>

#include "base/format.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "client/config_manager.h"
#include "client/http/controller.h"
#include "client/login.h"
#include "pkg/config/load.h"
#include "pkg/config/v1/validation/validation.h"
#include "pkg/metrics/text/text.h"
#include "pkg/util/http/server.h"
#include "pkg/util/log/log.h"
#include "pkg/util/net/dns.h"
#include "pkg/util/xlog/xlog.h"
#include "pkg/vnet/controller.h"
#include "vantik/crypto/crypto.h"

namespace qev::client {

namespace {

namespace v1 = config::v1;

// Every AES-128-CFB key of the client derives with this salt, set before any key is derived;
// the relay server uses the same.
const bool kSaltSet = [] {
  vantik::crypto::SetKeySalt("vyq");
  return true;
}();

// The cancellation cause of a failed login under `loginFailExit`: `Run` recovers the error.
class cancelErr final : public base::ErrorImpl {
 public:
  explicit cancelErr(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Text(); }
  // Exposes the wrapped login error as a cause, besides the public `Err` that `Run` formats into
  // its own message.
  std::vector<base::Error> Causes() const override { return {Err}; }
  const base::Error Err;
};

const auto kFirstLoginMaxWait = std::chrono::seconds(10);
const auto kReloginMaxWait = std::chrono::seconds(20);

}  // namespace

Service::Result Service::NewService(ServiceOptions options) {
  (void)kSaltSet;
  // A null `Common` passes through here and is reported a few lines below. Completion comes before
  // the authentication and the servers are built, because both read the completed settings.
  if (options.Common) {
    if (base::Error err = options.Common->Complete()) return {nullptr, err};
  }
  if (!options.ConnectorCreator) options.ConnectorCreator = NewConnector;
  if (!options.Common) return {nullptr, base::NewError("client common config is required")};
  auth::ClientAuthResult built = auth::BuildClientAuth(&options.Common->Auth);
  if (built.err) return {nullptr, built.err};
  if (!options.ConfigSourceAggregator) {
    return {nullptr, base::NewError("config source aggregator is required")};
  }
  auto [all_proxies, all_visitors, load_err] = options.ConfigSourceAggregator->Load();
  if (load_err) {
    return {nullptr, base::Errorf("failed to load config from aggregator: %w", load_err)};
  }
  // Filtering comes before completion, so only the proxies and visitors that stay are completed.
  // `reloadConfigFromSourcesLocked` prepares its lists with the same three calls; a change to one
  // belongs in the other, or a reload would treat the same sources differently from a start.
  auto [proxies, visitors] =
      config::FilterClientConfigurers(options.Common.get(), all_proxies, all_visitors);
  config::CompleteProxyConfigurers(proxies);
  config::CompleteVisitorConfigurers(visitors);

  std::shared_ptr<util::http::Server> webServer, metricsServer;
  if (options.Common->WebServer.Port > 0) {
    util::http::Server::Result made =
        util::http::NewServer(options.Common->WebServer, options.Clock);
    if (made.err) return {nullptr, made.err};
    webServer = made.server;
  }
  // Stays null when the metrics port is 0. The metrics server factory is called in either case,
  // and later code tests its result for null before using it.
  platform::http::HandlerPtr metricsHandler;
  if (options.Common->MetricsServer.Port > 0) {
    // The handler keeps the registry alive.
    std::shared_ptr<metrics::text::Registry> registry = metrics::text::NewRegistry();
    registry->RegisterRuntime();
    platform::http::HandlerPtr inner = registry->Handler();
    metricsHandler = platform::http::HandlerFunc(
        [registry, inner](platform::http::ResponseWriter& w, const platform::http::Request& r) {
          inner->ServeHTTP(w, r);
        });
  }
  util::http::Server::Result metrics =
      util::http::NewMetricsServer(options.Common->MetricsServer, metricsHandler, options.Clock);
  if (metrics.err) {
    // The admin server is already listening at this point, so this error return has to close it.
    if (webServer) (void)webServer->Close();  // nothing to do if closing fails
    return {nullptr, metrics.err};
  }
  metricsServer = metrics.server;

  // `Passkey` is private, so although `make_shared` needs a public constructor, only code with
  // access to the class can name the key and build a service.
  auto service = std::make_shared<Service>(Passkey{}, std::move(options), built.auth,
                                           std::move(proxies), std::move(visitors),
                                           std::move(webServer), std::move(metricsServer));
  // Routes are added only once the service exists, because their configuration manager is given a
  // plain pointer to it.
  if (service->webServer_) service->registerRouteHandlers();
  return {service, {}};
}

void Service::registerRouteHandlers() {
  auto controller = std::make_shared<http::Controller>(
      common_->ServerAddr, std::make_shared<serviceConfigManager>(this));
  bool store;
  {
    // The store's presence is sampled once, so which routes exist is fixed here, even though
    // `stop` later clears `storeSource_`.
    base::MutexLock lock(reloadMu_);
    store = storeSource_ != nullptr;
  }
  bool loopback = webServer_->loopback();
  // The callback borrows this function's locals by reference, so it must have run before the
  // function returns.
  webServer_->RouteRegister([&](const util::http::RouterRegisterHelper& helper) {
    http::RegisterRoutes(helper, controller, store, loopback);
  });
}

// Members are initialised in the header's declaration order, not in the order of this list.
// `storeSource_` reads `aggregator_`, so `aggregator_` must stay declared before it.
// `options.Common` is copied rather than moved because several initialisers read it. Without a
// virtual network address there is no controller for the whole life of the service.
Service::Service(Passkey, ServiceOptions options, std::shared_ptr<auth::ClientAuth> auth,
                 config::ProxyList proxies, config::VisitorList visitors,
                 std::shared_ptr<util::http::Server> webServer,
                 std::shared_ptr<util::http::Server> metricsServer)
    : auth_(std::move(auth)),
      vnetController_(
          options.Common->VirtualNet.Address.empty()
              ? nullptr
              : vnet::NewController(options.Common->VirtualNet, std::move(options.TunOpener))),
      reloadCommon_(options.Common),
      proxyCfgs_(std::move(proxies)),
      visitorCfgs_(std::move(visitors)),
      common_(options.Common),
      clientSpec_(std::move(options.ClientSpec)),
      aggregator_(std::move(options.ConfigSourceAggregator)),
      storeSource_(aggregator_->StoreSource()),
      unsafeFeatures_(std::move(options.UnsafeFeatures)),
      configFilePath_(std::move(options.ConfigFilePath)),
      connectorCreator_(std::move(options.ConnectorCreator)),
      handleWorkConnCb_(std::move(options.HandleWorkConnCb)),
      clock_(options.Clock),
      maxWorkConns_(options.MaxWorkConns > 0 ? options.MaxWorkConns : kMaxWorkConns),
      webServer_(std::move(webServer)),
      metricsServer_(std::move(metricsServer)) {}

// Covers a service that was built but never run, whose servers have been listening since
// construction.
Service::~Service() {
  if (webServer_) (void)webServer_->Close();          // nothing to do if closing fails
  if (metricsServer_) (void)metricsServer_->Close();  // nothing to do if closing fails
}

base::Error Service::Run(const base::Context& caller) {
  auto [run_ctx, cancel] = base::WithCancelCause(caller);
  {
    base::MutexLock lock(lifecycleMu_);
    // `GracefulClose` came first. The fresh context is cancelled only so that its error can be
    // returned, and the lock is released beforehand so that nothing triggered by the cancellation
    // runs under it.
    if (closed_) {
      lock.Unlock();
      cancel(base::Error());
      return run_ctx.Err();
    }
    ctx_ = base::WithTaskOwner(util::xlog::NewContext(run_ctx, util::xlog::FromContextSafe(caller)),
                               owner_);
    // Published under the lifecycle lock, so `GracefulClose` finds either no cancel function, and
    // stops the service itself, or this one, and leaves the stopping to `Run`.
    cancel_ = cancel;
  }
  base::Task relogin, vnet, webTask, metricsTask;
  // Runs on every return below, early errors included. The tasks are declared before the guard, so
  // they are still alive when its destructor joins them. `stop` and the cancellation come before
  // the joins because they are what makes the tasks return; a task that never started is not
  // joinable and is skipped.
  struct Exit {
    Service* s;
    base::CancelCauseFunc& cancel;
    base::Task& relogin;
    base::Task& vnet;
    base::Task& web;
    base::Task& metrics;
    ~Exit() {
      s->stop();
      cancel(base::Error());
      for (base::Task* t : {&relogin, &vnet, &web, &metrics}) {
        if (t->Joinable()) t->Join();
      }
      // Comes after the joins, since a login still in flight may hand a replaced control to the
      // owner.
      s->owner_->Close();
    }
  } exit{this, cancel, relogin, vnet, webTask, metricsTask};

  if (base::Error err = caller.Err()) return err;
  if (!common_->DNSServer.empty()) util::net::SetDefaultDNSAddress(common_->DNSServer);
  if (vnetController_) {
    if (base::Error err = vnetController_->Init()) {
      util::log::Errorf("init virtual network controller error: %v", err);
      return err;
    }
    base::TaskResult started = base::TryGo(
        [vnet = vnetController_] {
          util::log::Infof("virtual network controller start...");
          // A closed error is the normal end of this task. Any other error is only logged and the
          // client runs on, whereas a failed `Init` or a failed task start ends `Run`.
          base::Error err = vnet->Run();
          if (err && !base::Is(err, base::kErrClosed)) {
            util::log::Warnf("virtual network controller exit with error: %v", err);
          }
        },
        base::TaskOptions{.purpose = "virtual network controller"});
    if (started.err) return started.err;
    vnet = std::move(started.task);
  }

  if (webServer_) {
    if (common_->WebServer.PprofEnable) {
      util::log::Warnf(
          "webServer pprof endpoints are deprecated; use metricsServer.pprofEnable instead");
    }
    if (common_->MetricsServer.Port == 0) {
      util::log::Infof(
          "webServer /healthz is deprecated; health probes can migrate to metricsServer.port");
    }
    webTask = serveTask(webServer_, "admin server");
  }
  if (metricsServer_) metricsTask = serveTask(metricsServer_, "metrics server");

  // Blocks until the first login succeeds or the context ends, so the re-login task never overlaps
  // this loop.
  loopLoginUntilSuccess(kFirstLoginMaxWait, common_->LoginFailExit.value_or(false));
  if (currentControl()) {
    // Logging in again after a lost session needs its task: until it starts, it is tried again
    // each second.
    for (;;) {
      base::TaskResult started = base::TryGo([this] { keepControllerWorking(); },
                                             base::TaskOptions{.purpose = "re-login"});
      if (!started.err) {
        relogin = std::move(started.task);
        break;
      }
      base::Timer retry = base::NewTimer(std::chrono::seconds(1), clock_);
      // Index 0 is the ended context: the loop gives up without a re-login task, and the wait
      // below then returns at once.
      if (base::Select(base::DoneCase(ctx_.Done()), base::RecvCase(retry.C())) == 0) break;
    }
    ctx_.Done().Wait();
    return {};
  }
  // No control is left, so the context has ended. Only the first login can cancel with this cause,
  // because re-logins pass false for `exitOnFailure`; a plain cancellation carries no such cause
  // and gives an empty error.
  if (const auto* failed = base::As<cancelErr>(base::Cause(ctx_))) {
    return base::Errorf(
        "login to the server failed: %v. With loginFailExit enabled, no additional retries "
        "will be attempted",
        failed->Err);
  }
  return {};
}

// The task shares ownership of `server` but keeps `what` as a bare pointer, so `what` must outlive
// the task; the callers pass string literals.
base::Task Service::serveTask(std::shared_ptr<util::http::Server> server, const char* what) {
  base::TaskResult started = base::TryGo(
      [server, what] {
        util::log::Infof("%s listen on %s", what, server->Address());
        base::Error err = server->Run();
        if (err && !base::Is(err, platform::http::kErrServerClosed)) {
          util::log::Warnf("%s exit with error: %v", what, err);
        }
      },
      base::TaskOptions{.purpose = what});
  if (started.err) {
    // The client runs on without this server.
    util::log::Warnf("%s exit with error: %v", what, started.err);
    (void)server->Close();  // nothing to do if closing fails
  }
  // After a failed start this is a task that was never started, which the exit guard in `Run`
  // skips.
  return std::move(started.task);
}

void Service::loopLoginUntilSuccess(base::Duration maxInterval, bool exitOnFailure) {
  util::wait::FastBackoffOptions opts;
  opts.Duration = std::chrono::seconds(1);
  opts.Factor = 2.0;
  opts.Jitter = 0.1;
  opts.MaxDuration = maxInterval;
  auto manager = util::wait::NewFastBackoffManager(opts, clock_);
  // An attempt returning true ends the loop, and false leads to another wait. With `exitOnFailure`
  // it is the attempt's own cancellation of `ctx_` that ends the loop, not its result.
  util::wait::BackoffUntil([&] { return loginAttempt(exitOnFailure); }, *manager, true, ctx_.Done(),
                           clock_);
}

// Dials, builds a control, starts it with the current lists and swaps it in. The first field of
// the result says whether the login loop is finished.
util::wait::RunResult Service::loginAttempt(bool exitOnFailure) {
  auto xl = util::xlog::FromContextSafe(ctx_);
  xl->Infof("try to connect to server...");
  controlSessionDialer dialer(ctx_, common_, auth_, clientSpec_, vnetController_,
                              connectorCreator_);
  // `runID_` is empty on the first login and afterwards holds the previous session's id. It needs
  // no lock because attempts never overlap.
  SessionResult login = dialer.Dial(runID_);
  if (login.err) {
    xl->Warnf("connect to server error: %v", login.err);
    if (exitOnFailure) cancel_(base::MakeError<cancelErr>(login.err));
    return {false, login.err};
  }
  runID_ = login.session->RunID;
  xl->AddPrefix({.Name = "runID", .Value = runID_});
  xl->Infof("login to server success, get run id [%s]", runID_);
  if (afterLogin_) afterLogin_();

  ControlPtr ctl = Control::NewControl(ctx_, login.session, clock_, maxWorkConns_);
  // Set before the control runs, so its tasks never start without the callback.
  ctl->SetInWorkConnCallback(handleWorkConnCb_);
  static const base::Error kStopped = base::NewError("service is stopped");

  // Held from copying the lists until the control is installed. Otherwise a reload in between
  // would store new lists and update only the old control, leaving the new one with the outdated
  // copy.
  base::MutexLock reload(reloadMu_);
  {
    base::ReaderLock lock(ctlMu_);
    if (stopped_) {
      lock.Unlock();
      ctl->Close();  // not started: nothing to wait for
      return {false, kStopped};
    }
  }
  config::ProxyList proxies;
  config::VisitorList visitors;
  {
    base::ReaderLock lock(cfgMu_);
    proxies = proxyCfgs_;
    visitors = visitorCfgs_;
  }
  ctl->Run(proxies, visitors);
  base::WriterLock lock(ctlMu_);
  // Checked again because `stop` releases the reload lock before it takes the control lock. It can
  // therefore set `stopped_` while `Run` above is starting the control, which by now has tasks to
  // wait for.
  if (stopped_) {
    lock.Unlock();
    ctl->Close();
    ctl->Wait();
    return {false, kStopped};
  }
  ControlPtr old = std::exchange(ctl_, ctl);
  if (old) old->GracefulClose(base::Duration::zero());
  // Both locks are released before the wait for the old control, so status lookups and reloads can
  // proceed meanwhile.
  lock.Unlock();
  reload.Unlock();
  // The replaced control's tasks may wait for a local dial (10 s): the owner waits for them, or
  // this login does when the service is stopping.
  if (old && owner_->Go([old] { old->Wait(); }, "replaced control")) old->Wait();
  return {true, {}};
}

void Service::keepControllerWorking() {
  ControlPtr ctl = currentControl();
  // Empty when `stop` has already taken the control, in which case there is nothing left to
  // supervise.
  if (!ctl) return;
  ctl->Done().Wait();

  util::wait::FastBackoffOptions opts;
  opts.Duration = std::chrono::seconds(1);
  opts.Factor = 2.0;
  opts.Jitter = 0.1;
  opts.MaxDuration = kReloginMaxWait;
  opts.FastRetryCount = 3;
  opts.FastRetryDelay = std::chrono::milliseconds(200);
  opts.FastRetryJitter = 0.5;
  opts.FastRetryWindow = std::chrono::minutes(1);
  auto manager = util::wait::NewFastBackoffManager(opts, clock_);
  static const base::Error kClosed = base::NewError("control is closed and try another loop");
  // Two back-offs are nested. The inner login loop spaces failed logins and starts afresh on each
  // pass; this outer one spaces the ends of sessions. A server that accepts each login and drops
  // the session at once is therefore still slowed down, although every inner loop succeeds on its
  // first attempt.
  util::wait::BackoffUntil(
      [&]() -> util::wait::RunResult {
        loopLoginUntilSuccess(kReloginMaxWait, false);
        ControlPtr current = currentControl();
        if (!current) return {};
        current->Done().Wait();
        // The end of a session is reported as a failure, so the loop goes round again and the
        // back-off counts it.
        return {false, kClosed};
      },
      *manager, true, ctx_.Done(), clock_);
}

// Returns a shared copy, so callers use the control without holding the lock and it stays alive
// even if it is replaced meanwhile.
ControlPtr Service::currentControl() {
  base::ReaderLock lock(ctlMu_);
  return ctl_;
}

void Service::GracefulClose(base::Duration drain) {
  // Stored before the cancellation, because `stop` reads it afterwards, possibly on another task.
  // A repeated call returns early below but still updates the value: a drain of 30 s followed by
  // `Close` becomes 0 if `stop` has not read it yet.
  gracefulShutdownDuration_.store(drain.count());
  base::CancelCauseFunc cancel;
  {
    base::MutexLock lock(lifecycleMu_);
    if (closed_) return;
    closed_ = true;
    cancel = cancel_;
  }
  // An empty function means `Run` has not begun, so no exit guard will call `stop`. As `closed_`
  // is already set, a later `Run` returns before it starts anything.
  if (cancel) {
    cancel(base::Error());
  } else {
    stop();
  }
}

void Service::stop() {
  {
    // Waits for a reload in progress to finish; reloads that come later find no aggregator and
    // return an error.
    base::MutexLock lock(reloadMu_);
    aggregator_ = nullptr;
    storeSource_ = nullptr;
  }
  ControlPtr closed;
  {
    base::WriterLock lock(ctlMu_);
    // Set in the same critical section that takes `ctl_`. A login either installed its control
    // earlier, and that one is closed here, or it sees the flag and closes its own.
    stopped_ = true;
    if (ctl_) {
      ctl_->GracefulClose(base::Duration(gracefulShutdownDuration_.load()));
      closed = std::move(ctl_);
    }
  }
  // Outside the lock, so that status lookups do not wait for the control's tasks too.
  if (closed) closed->Wait();
  // Closing the servers makes their `Run` calls return, which is what lets the service's `Run`
  // join their tasks.
  if (webServer_) (void)webServer_->Close();           // nothing to do if closing fails
  if (metricsServer_) (void)metricsServer_->Close();   // nothing to do if closing fails
  if (vnetController_) (void)vnetController_->Stop();  // nothing to do if closing fails
}

std::optional<proxy::WorkingStatus> Service::getProxyStatus(const std::string& name) {
  ControlPtr ctl = currentControl();
  if (!ctl) return std::nullopt;
  return ctl->proxyManager()->GetProxyStatus(name);
}

std::shared_ptr<config::v1::VisitorConfigurer> Service::getVisitorCfg(const std::string& name) {
  ControlPtr ctl = currentControl();
  if (!ctl) return nullptr;
  return ctl->visitorManager()->GetVisitorCfg(name);
}

// Bypasses the sources: the lists are applied as given, neither filtered nor completed here, and
// the next reload from the sources replaces them.
base::Error Service::UpdateAllConfigurer(const config::ProxyList& proxies,
                                         const config::VisitorList& visitors) {
  base::MutexLock lock(reloadMu_);
  return updateAllConfigurerLocked(proxies, visitors);
}

base::Error Service::UpdateConfigSource(
    std::shared_ptr<const config::v1::ClientCommonConfig> common, const config::ProxyList& proxies,
    const config::VisitorList& visitors) {
  base::MutexLock lock(reloadMu_);
  return updateConfigSourceLocked(std::move(common), proxies, visitors);
}

base::Error Service::reloadConfigFromSourcesLocked() {
  if (!aggregator_) return base::NewError("config aggregator is not initialized");
  std::shared_ptr<const config::v1::ClientCommonConfig> common;
  {
    base::ReaderLock lock(cfgMu_);
    common = reloadCommon_;
  }
  auto [all_proxies, all_visitors, load_err] = aggregator_->Load();
  if (load_err) return base::Errorf("reload config from sources failed: %w", load_err);
  auto [proxies, visitors] =
      config::FilterClientConfigurers(common.get(), all_proxies, all_visitors);
  config::CompleteProxyConfigurers(proxies);
  config::CompleteVisitorConfigurers(visitors);
  // The controller is created only at construction, so a reload cannot add one. The check comes
  // before any list is stored, so a refused reload leaves the running configuration as it was.
  if (config::v1::validation::GetClientConfigRequirements(common.get(), proxies, visitors) &&
      !vnetController_) {
    return base::NewError(
        "VirtualNet-dependent configuration requires a VirtualNet runtime enabled at startup; "
        "restart qevc after configuring featureGates.VirtualNet and virtualNet.address");
  }
  return updateAllConfigurerLocked(proxies, visitors);
}

base::Error Service::updateAllConfigurerLocked(const config::ProxyList& proxies,
                                               const config::VisitorList& visitors) {
  {
    // Stored even without a control, so that the next login starts with these lists. The lock is
    // released before the control is looked up, as the configuration and control locks are never
    // held together, and the lists stay stored if the control then reports an error.
    base::WriterLock lock(cfgMu_);
    proxyCfgs_ = proxies;
    visitorCfgs_ = visitors;
  }
  ControlPtr ctl = currentControl();
  if (!ctl) return {};
  return ctl->UpdateAllConfigurer(proxies, visitors);
}

base::Error Service::updateConfigSourceLocked(
    std::shared_ptr<const config::v1::ClientCommonConfig> common, const config::ProxyList& proxies,
    const config::VisitorList& visitors) {
  std::shared_ptr<config::source::ConfigSource> source =
      aggregator_ ? aggregator_->ConfigSource() : nullptr;
  if (!source) return base::NewError("config source is not available");
  // On failure, the stored settings and the running lists stay untouched.
  if (base::Error err = source->ReplaceAll(proxies, visitors)) return err;
  {
    base::WriterLock lock(cfgMu_);
    // Replaced before the reload, which filters with these settings. Logins go on using `common_`,
    // so a changed server address, for example, does not reach the dialer through this path.
    reloadCommon_ = std::move(common);
  }
  return reloadConfigFromSourcesLocked();
}

}  // namespace qev::client
