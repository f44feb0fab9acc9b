// The supervisor of one device KEY (`Launcher`), with its client of the hosted service's API.
// This is the supervisor's header (there is no supervisor.h): its run loop and the tunnel
// client's lifecycle are in supervisor.cpp, its service API calls in service_api.cpp.
//
// `Run` shows the dashboard, waits for the first usable configuration (fetched with back-off),
// starts the embedded tunnel client when a tunnel exists, keeps the heartbeat (every 10 s) and
// the event stream going, and then reacts until the end: to change signals and a 30-second
// ticker by fetching and applying the configuration (a new generated text replaces the running
// client), to an exited client by restarting it (at most 3 times, after 2, 4 and 6 s, only for
// the generation it was started for), to the relay server's refusal of the token by ending the
// run, and to fatal errors of its tasks by ending the run with the first of them.
//
// Every task of a run (the heartbeat and event-stream tasks, one task per tunnel client
// instance) is counted, and `Run` returns only after all of them have ended. The lock `mu_` is
// held only for short sections, never while the launcher calls the tunnel client, the
// dashboard, the console or the network. Times and waits come from `Env::clock`.
//
// The service API operations (generateKey, fetchConfig, ...) may be called without `Run`, from
// the task that owns the Launcher. A Launcher is run once; `Env`'s console, clock and signal must
// outlive it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/launcher/api.h"
#include "internal/launcher/builder.h"
#include "internal/launcher/settings.h"
#include "internal/launcher/sse.h"
#include "internal/launcher/tunnel.h"

namespace qev::launcher {

class Console;
class Dashboard;
class AuthMismatchSignal;

// The run cannot start without an app verification token.
inline const base::Error errTokenNotConfigured =
    base::NewError("APP_VERIFICATION_TOKEN is not configured");
// The relay server refused the token of the service's configuration.
inline const base::Error errAuthRejected = base::NewError("qevs rejected the auth token");

// What a Launcher works with; the process's own by default (DefaultEnv).
struct Env {
  Console* console = nullptr;
  base::Clock* clock = nullptr;  // nullptr: the real clock
  TunnelFactory new_tunnel;      // makes each tunnel client instance (tunnel.h)
  AuthMismatchSignal* mismatch = nullptr;
  std::atomic<bool>* ca_notice_shown = nullptr;  // the missing-CA notice shows once
  BuildSettings settings;
};

// The process's console, real clock, mismatch signal and build settings, with `new_tunnel`.
Env DefaultEnv(TunnelFactory new_tunnel);

class Launcher {
 public:
  // A launcher for `config`, not yet run: its stop signal open, its change and exit queues (one
  // slot each) empty, the event stream's reconnect delay at 1 s (doubling to at most 60 s, the
  // bound of the first fetch's back-off as well).
  Launcher(Config config, Env env);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs the supervisor until the run context ends (none), the stop signal closes (none) or a
  // fatal error ends the run (that error; errInvalidKey when the service refused the KEY).
  base::Error Run(const base::Context& ctx);

  // ---- the service API ----
  struct [[nodiscard]] KeyResult {
    KeyGenerateResponse response;
    base::Error err;
  };
  // Up to 5 attempts, 1, 2, 4 and 8 s apart; `ctx` (the process's interrupt) ends it early.
  KeyResult generateKey(const base::Context& ctx);

  struct [[nodiscard]] ConfigResult {
    QEVCConfig config;
    base::Error err;
  };
  ConfigResult fetchConfig();

  struct [[nodiscard]] InitialResult {
    std::optional<QEVCConfig> config;  // none: no tunnel is configured
    base::Error err;
  };
  InitialResult waitInitialConfig(const base::Context& ctx);

  base::Error sendHeartbeat();
  base::Error connectSSE(const base::Context& ctx);
  void handleSSEEvent(const SSEEvent& event);

  const Config& config() const { return config_; }

 private:
  friend struct LauncherTestAccess;
  struct tunnelInstance;
  struct State {
    bool has_config;
    bool running;
    std::string last_toml;
    int64_t gen;
  };

  void heartbeatLoop(base::Context ctx);
  void sseLoop(base::Context ctx);
  void notifyConfig();
  void reportInvalidKey();
  base::Error Wait(const base::Context& ctx, base::Duration d, bool watch_stop);

  void applyConfig();
  int64_t setDesired(const QEVCConfig& config);
  void setWaiting();
  State currentState();
  bool isRunning();
  void sanitizeAuth(const QEVCConfig& config);
  base::Error startTunnel(const QEVCConfig& config, int64_t gen);
  void monitorTunnel(std::shared_ptr<tunnelInstance> inst);
  void stopTunnel();
  base::Error reloadTunnel(const QEVCConfig& config, int64_t gen);
  void stop();
  void handleAuthMismatch();
  void SetEndpointsFor(const QEVCConfig& config);
  std::string TOMLOf(const QEVCConfig& config) const;
  BuilderNotices Notices() const;
  base::Clock& clock() const { return base::ClockOrReal(env_.clock); }

  const Config config_;
  const Env env_;

  base::Mutex mu_;
  std::shared_ptr<tunnelInstance> inst_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  QEVCConfig current_config_ GUARDED_BY(mu_);
  bool has_config_ GUARDED_BY(mu_) = false;
  std::string last_toml_ GUARDED_BY(mu_);
  int64_t config_gen_ GUARDED_BY(mu_) = 0;
  int retry_count_ GUARDED_BY(mu_) = 0;
  bool waiting_notified_ GUARDED_BY(mu_) = false;
  std::string rejected_token_ GUARDED_BY(mu_);
  base::Error auth_failure_ GUARDED_BY(mu_);

  base::DoneSignal stop_ch_;
  base::Once stop_once_;
  base::Chan<bool> config_ch_{1};
  base::Chan<base::Error> exit_ch_{1};
  // Every task of the run: told Done once each has ended and let go of what it held.
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  base::Context ctx_;  // the run context; set by Run before any task starts
  std::shared_ptr<Dashboard> dash_;
  base::Duration reconnect_delay_;
  base::Duration max_reconnect_delay_;
};

// A new Launcher, as the entry point makes one per KEY.
std::unique_ptr<Launcher> NewLauncher(Config config, Env env);

// The dry run: one fetch of the configuration, its TOML text with the secrets redacted.
struct [[nodiscard]] DryRunResult {
  std::string text;
  base::Error err;
};
DryRunResult DryRunConfig(Config config, Env env);

}  // namespace qev::launcher
