// The supervisor of one KEY: the run loop, the desired configuration and its generations, and
// the lifecycle of the tunnel client instances.
#include <chrono>

#include "base/format.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/timer.h"
#include "internal/launcher/console.h"
#include "internal/launcher/dashboard.h"
#include "internal/launcher/launcher.h"
#include "internal/launcher/logwatch.h"

namespace qev::launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr base::Duration kApplyPeriod = seconds(30);
// Restarts allowed in a row; the exit after the last of them ends the run.
constexpr int kMaxRestarts = 3;
constexpr base::Duration kRestartStep = seconds(2);
// A client that ran longer than this before it exited starts a fresh count of restarts.
constexpr base::Duration kStableRun = seconds(30);
constexpr base::Duration kDrain = milliseconds(500);
constexpr base::Duration kStopWait = seconds(10);

// Shared through DefaultEnv by the launchers of this process, so the flag outlives any one of
// them.
std::atomic<bool> process_ca_notice_shown{false};

}  // namespace

// One run of a tunnel client. The task that runs it and inst_ share ownership, so stopTunnel can
// clear inst_ while the client is still ending.
struct Launcher::tunnelInstance {
  std::shared_ptr<TunnelService> svc;
  base::CancelFunc cancel;
  base::DoneSignal done;
  base::Error runErr;  // written before `done` closes, read after
  base::Time startedAt;
  // The config_gen_ this client was started for; a different current value means its configuration
  // is out of date and it must not be restarted.
  int64_t gen = 0;
};

Env DefaultEnv(TunnelFactory new_tunnel) {
  return Env{&ProcessConsole(),        nullptr,
             std::move(new_tunnel),    &ProcessAuthMismatch(),
             &process_ca_notice_shown, DefaultBuildSettings()};
}

Launcher::Launcher(Config config, Env env)
    : config_(std::move(config)),
      env_(std::move(env)),
      reconnect_delay_(seconds(1)),
      max_reconnect_delay_(seconds(60)) {}

Launcher::~Launcher() = default;

std::unique_ptr<Launcher> NewLauncher(Config config, Env env) {
  return std::make_unique<Launcher>(std::move(config), std::move(env));
}

BuilderNotices Launcher::Notices() const {
  return BuilderNotices{env_.console, env_.ca_notice_shown};
}

std::string Launcher::TOMLOf(const QEVCConfig& config) const {
  return config.toTOML(env_.settings.DefaultTLSServerName);
}

DryRunResult DryRunConfig(Config config, Env env) {
  // Copied first, because env is moved into the launcher on the next line.
  std::string server_name = env.settings.DefaultTLSServerName;
  Launcher launcher(std::move(config), std::move(env));
  Launcher::ConfigResult r = launcher.fetchConfig();
  if (r.err) return {"", r.err};
  return {redactTOML(r.config.toTOML(server_name)), base::Error()};
}

// ---- the run ----

base::Error Launcher::Run(const base::Context& caller) {
  // Checked before any state is touched, so this return needs no cleanup.
  if (base::TrimSpace(config_.AppVerificationToken).empty()) return errTokenNotConfigured;
  env_.mismatch->reset();
  {
    // Forgets a token rejected in an earlier run; otherwise a new rejection of the same token
    // would go unreported and restarts would stay blocked.
    base::MutexLock lock(mu_);
    rejected_token_.clear();
    auth_failure_ = {};
  }
  auto [run_ctx, cancel] = base::WithCancel(caller);
  ctx_ = run_ctx;
  dash_ = newDashboard(config_.Key, env_.console, env_.clock, env_.settings.WebsiteNewTunnelURL);
  env_.console->SetActiveDashboard(dash_);
  dash_->start(ctx_, cancel);
  // Every exit after the dashboard has started must go through here, so that the context is
  // cancelled and the console no longer points at a stopped dashboard.
  auto finish = [&, &cancel = cancel](base::Error result) {
    cancel();
    dash_->stop();
    env_.console->SetActiveDashboard(nullptr);
    return result;
  };

  InitialResult initial = waitInitialConfig(ctx_);
  // A wait cut short by cancellation counts as a normal end, so the caller gets no error.
  if (initial.err) return finish(ctx_.Err() ? base::Error() : initial.err);
  if (initial.config) {
    SetEndpointsFor(*initial.config);
    int64_t gen = setDesired(*initial.config);
    printTunnelConfigured(*initial.config, *env_.console);
    dash_->SetConnecting();
    // A failure of this first start ends the run, whereas applyConfig reports a failed start and
    // leaves the loop going.
    if (base::Error err = startTunnel(*initial.config, gen)) {
      dash_->SetConnectionFailed();
      return finish(ctx_.Err() ? base::Error() : err);
    }
  } else {
    setWaiting();
  }

  // Counted before the tasks start, so that Wait cannot return ahead of them.
  tasks_->Add(2);
  base::Go([this] { heartbeatLoop(ctx_); }, base::TaskOptions{.group = tasks_});
  base::Go([this] { sseLoop(ctx_); }, base::TaskOptions{.group = tasks_});
  base::Ticker ticker = base::NewTicker(kApplyPeriod, env_.clock);

  base::Error result;
  for (bool done = false; !done;) {
    std::optional<base::Error> exit_err;
    // The result is the position of the case in this list: 3 (config_ch_) and 5 (the ticker) both
    // reach the default branch and fetch the configuration. Keep the switch in step when adding or
    // moving a case.
    switch (base::Select(base::DoneCase(ctx_.Done()), base::DoneCase(stop_ch_),
                         base::RecvCase(exit_ch_, &exit_err), base::RecvCase(config_ch_),
                         base::RecvCase(env_.mismatch->queue()), base::RecvCase(ticker.C()))) {
      case 0:
      case 1:
        done = true;
        break;
      case 2:
        result = exit_err ? *exit_err : base::Error();
        done = true;
        break;
      case 4:
        handleAuthMismatch();
        break;
      default:
        applyConfig();
        break;
    }
  }

  // The client is stopped before the context is cancelled, because its own context derives from
  // ctx_ and would end without the drain time. Wait then covers both loops and the client tasks,
  // which still use the dashboard that finish stops.
  stop();
  cancel();
  tasks_->Wait();
  ticker.Stop();
  return finish(result);
}

void Launcher::SetEndpointsFor(const QEVCConfig& config) {
  dash_->SetEndpoints(config.LocalAddr, proxiesProtocol(config.Proxies), config.PublicDomain,
                      config.PublicPort);
}

// Fetches the configuration and brings the client into line with it. The rendered TOML is what
// gets compared, so a change that does not alter that text causes no restart.
void Launcher::applyConfig() {
  ConfigResult fetched = fetchConfig();
  if (base::Is(fetched.err, errInvalidKey)) {
    env_.console->Logln("[WARN] KEY rejected by API; stopping and waiting for a new KEY...");
    reportInvalidKey();
    return;
  }
  if (base::Is(fetched.err, errTunnelNotConfigured)) {
    setWaiting();
    return;
  }
  // A failed fetch leaves the desired configuration and a running client as they are; the
  // dashboard shows a failure only when no client is running.
  if (fetched.err) {
    env_.console->Logf("[WARN] Could not fetch tunnel config: %v\n", fetched.err);
    if (!isRunning()) {
      {
        // The screen leaves the waiting state, so the next answer without a tunnel shows it
        // again.
        base::MutexLock lock(mu_);
        waiting_notified_ = false;
      }
      dash_->SetConnectionFailed();
    }
    return;
  }
  const QEVCConfig& config = fetched.config;
  sanitizeAuth(config);
  SetEndpointsFor(config);
  std::string text = TOMLOf(config);
  State state = currentState();
  // Unchanged text keeps its generation and restart count. A client that is down is started again
  // here, possibly ahead of a delayed restart, which then finds inst_ set and gives up.
  if (state.has_config && state.last_toml == text) {
    if (state.running) return;
    if (base::Error err = startTunnel(config, state.gen)) {
      env_.console->Logf("[ERROR] Failed to start qevc: %v\n", err);
      dash_->SetConnectionFailed();
    }
    return;
  }
  int64_t gen = setDesired(config);
  printTunnelConfigured(config, *env_.console);
  // state.running is the value from before the change, and it also picks the error message below.
  base::Error err = state.running ? reloadTunnel(config, gen) : startTunnel(config, gen);
  if (err) {
    env_.console->Logf(state.running ? "[ERROR] Failed to reload qevc: %v\n"
                                     : "[ERROR] Failed to start qevc: %v\n",
                       err);
    dash_->SetConnectionFailed();
  }
}

// ---- the desired configuration ----

int64_t Launcher::setDesired(const QEVCConfig& config) {
  std::string text = TOMLOf(config);
  base::MutexLock lock(mu_);
  config_gen_++;
  retry_count_ = 0;
  current_config_ = config;
  has_config_ = true;
  last_toml_ = std::move(text);
  waiting_notified_ = false;
  return config_gen_;
}

// Drops the desired configuration, if there is one, and stops its client. The waiting screen is
// shown on that change or when it has not been shown yet, so repeated answers without a tunnel do
// not redraw it.
void Launcher::setWaiting() {
  bool dropped, show;
  {
    base::MutexLock lock(mu_);
    dropped = has_config_;
    if (dropped) {
      config_gen_++;
      retry_count_ = 0;
      has_config_ = false;
      last_toml_.clear();
    }
    show = dropped || !waiting_notified_;
    if (show) waiting_notified_ = true;
  }
  // Called after the lock is released, since stopTunnel takes mu_ itself and may wait for seconds.
  if (dropped) stopTunnel();
  if (show && dash_) dash_->SetWaiting();
}

Launcher::State Launcher::currentState() {
  base::MutexLock lock(mu_);
  return State{has_config_, inst_ != nullptr, last_toml_, config_gen_};
}

bool Launcher::isRunning() {
  base::MutexLock lock(mu_);
  return inst_ != nullptr;
}

// Forgets the rejected token once a different, non-empty one arrives. An empty token keeps the
// record, so the old token is still recognised if it comes back.
void Launcher::sanitizeAuth(const QEVCConfig& config) {
  base::MutexLock lock(mu_);
  if (!config.AuthToken.empty() && !rejected_token_.empty() &&
      rejected_token_ != config.AuthToken) {
    rejected_token_.clear();
  }
}

// ---- tunnel client instances ----

base::Error Launcher::startTunnel(const QEVCConfig& config, int64_t gen) {
  if (ctx_.Err()) return base::NewError("launcher is stopping");
  if (isRunning()) return base::NewError("qevc is already running");
  TunnelServiceResult made = env_.new_tunnel
                                 ? env_.new_tunnel(config)
                                 : TunnelServiceResult{nullptr, base::NewError("no tunnel client")};
  if (made.err) return base::Errorf("failed to create qevc service: %w", made.err);

  auto inst = std::make_shared<tunnelInstance>();
  auto [inst_ctx, inst_cancel] = base::WithCancel(ctx_);
  inst->svc = made.svc;
  inst->cancel = inst_cancel;
  inst->startedAt = clock().Now();
  inst->gen = gen;
  bool installed = false;
  {
    // The factory ran without the lock, so another task may have installed a client since the
    // isRunning check. The loser closes its unused service at once and leaves the installed one
    // alone.
    base::MutexLock lock(mu_);
    if (!inst_) {
      inst_ = inst;
      stopping_ = false;
      installed = true;
    }
  }
  if (!installed) {
    inst_cancel();
    made.svc->GracefulClose(base::Duration::zero());
    return base::NewError("qevc is already running");
  }
  dash_->SetConnecting();
  env_.console->Logln("[INFO] Starting qevc...");
  // Counted until the task has let go of the instance: the last owner of a client may be this
  // task, and the client ends before the run does.
  tasks_->Add(1);
  base::Go(
      [this, inst, inst_ctx = inst_ctx] {
        // The order matters: runErr must be set before done closes, and done must close before
        // monitorTunnel, which may sleep for seconds while stopTunnel waits on it.
        inst->runErr = inst->svc->Run(inst_ctx);
        inst->done.Close();
        monitorTunnel(inst);
      },
      base::TaskOptions{.group = tasks_});
  return {};
}

// Runs on the client's own task after it exits, and decides between doing nothing, restarting
// after a delay and ending the run.
void Launcher::monitorTunnel(std::shared_ptr<tunnelInstance> inst) {
  int64_t gen;
  bool stopping, has_config, current;
  {
    base::MutexLock lock(mu_);
    // stopTunnel clears inst_ first, so a deliberate stop makes this false and is not reported as
    // a crash. A newer client in inst_ is left in place.
    current = inst_ == inst;
    if (current) inst_ = nullptr;
    gen = config_gen_;
    stopping = stopping_;
    has_config = has_config_;
  }
  if (!current || stopping || ctx_.Err()) return;
  if (inst->runErr) {
    env_.console->Logf("[WARN] qevc exited: %v\n", inst->runErr);
  } else {
    env_.console->Logln("[WARN] qevc exited unexpectedly");
  }
  dash_->SetConnectionFailed();
  if (!has_config || gen != inst->gen) return;

  int n;
  {
    base::MutexLock lock(mu_);
    // The count grows with each quick exit: the first three wait 2, 4 and 6 seconds, and the
    // fourth gives n = 4 and ends the run.
    if (clock().Since(inst->startedAt) > kStableRun) retry_count_ = 0;
    n = ++retry_count_;
  }
  if (n > kMaxRestarts) {
    exit_ch_.TrySend(base::Errorf("qevc exited %d times without recovering", kMaxRestarts));
    return;
  }
  base::Duration delay = kRestartStep * n;
  env_.console->Logf("[WARN] Restarting qevc in %v (attempt %d/%d)...\n", delay, n, kMaxRestarts);
  if (Wait(ctx_, delay, true)) return;

  QEVCConfig copy;
  {
    base::MutexLock lock(mu_);
    // The lock was free during the delay, so everything is checked again: the configuration may
    // have been dropped or replaced, a client started by applyConfig, a stop requested or the
    // token rejected.
    if (!has_config_ || config_gen_ != inst->gen || inst_ || stopping_ || auth_failure_) return;
    copy = current_config_;
  }
  // A failure here schedules no further attempt; a later applyConfig that finds the same text and
  // no client tries again.
  if (base::Error err = startTunnel(copy, inst->gen)) {
    env_.console->Logf("[ERROR] Failed to restart qevc: %v\n", err);
  }
}

// Takes the instance out under the lock, so of two concurrent callers one closes it and the other
// returns.
void Launcher::stopTunnel() {
  std::shared_ptr<tunnelInstance> inst;
  {
    base::MutexLock lock(mu_);
    inst = std::move(inst_);
    inst_ = nullptr;
    // Set even without a client, so that a restart still in its delay is abandoned; startTunnel
    // clears it when it installs the next client.
    stopping_ = true;
  }
  if (!inst) return;
  env_.console->Logln("[INFO] Stopping qevc...");
  // The client gets its drain time before its context is cancelled.
  inst->svc->GracefulClose(kDrain);
  inst->cancel();
  base::Timer timer = base::NewTimer(kStopWait, env_.clock);
  // Result 1 is the timer. After that the caller goes on, while the client's task keeps the
  // instance alive and stays counted in tasks_, so Run still waits for it.
  if (base::Select(base::DoneCase(inst->done), base::RecvCase(timer.C())) == 1) {
    env_.console->Logln("[WARN] qevc did not stop in time");
  }
  timer.Stop();
}

base::Error Launcher::reloadTunnel(const QEVCConfig& config, int64_t gen) {
  // The old client is given up before the new one starts, because startTunnel refuses while inst_
  // is set.
  stopTunnel();
  if (base::Error err = startTunnel(config, gen)) return err;
  env_.console->Logln("[INFO] qevc restarted with new config");
  return {};
}

void Launcher::stop() {
  stop_once_.Do([this] { stop_ch_.Close(); });
  stopTunnel();
}

// Runs on Run's own loop, which also receives from exit_ch_, so it uses TrySend: a send that
// waited for the receiver would never finish.
void Launcher::handleAuthMismatch() {
  if (config_.TokenOverride) {
    exit_ch_.TrySend(base::NewError("qevs rejected the auth token supplied with -token"));
  } else {
    bool report = false;
    {
      base::MutexLock lock(mu_);
      const std::string& token = current_config_.AuthToken;
      // A token is reported once; repeated signals for it, or signals while no token is
      // configured, change nothing.
      if (has_config_ && !token.empty() && token != rejected_token_) {
        rejected_token_ = token;
        // Blocks the delayed restart in monitorTunnel, which would otherwise connect again with
        // the same token.
        auth_failure_ = errAuthRejected;
        report = true;
      }
    }
    if (report) {
      env_.console->Logln(
          "[ERROR] qevs rejected the auth token; refusing to reconnect without authentication "
          "(check the QEV server token configuration)");
      exit_ch_.TrySend(errAuthRejected);
    }
  }
  env_.mismatch->clear();
}

}  // namespace qev::launcher
