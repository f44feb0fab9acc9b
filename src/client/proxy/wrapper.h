// The wrapper of one proxy: its status, the status machine that registers it with the relay
// server and withdraws it, its health monitor, and the gate that admits work connections only
// while the proxy runs.
//
// Phases: "new" -> "wait start" (a `NewProxy` is handed over) -> "running" on the server's
// answer, or "start error" when the server refuses or the proxy cannot run. A status loop passes
// every 3 s (at once on a health change): it hands over `NewProxy` again 20 s after an
// unanswered one and 30 s after a start error, withdraws the proxy ("check failed", with
// `CloseProxy`) while its health monitor reports the local service down and registers it again
// when the service is back. A proxy with a health check registers only after its first
// successful check. `Stop` is final ("closed").
//
// The wrapper never talks to the server: it hands `NewProxy` and `CloseProxy` to its event
// handler, with the wrapper's lock held (the handler may block while the send queue is full).
// The status loop holds the wrapper alive while it runs; the health callbacks hold it weakly.
// Each work connection is served on a task of its own that holds the proxy; the wrapper counts
// those tasks, and `CloseWorkConns` closes their connections and waits for them, so that none
// of them outlives what it uses (the session's clock among others). `Stop` leaves them running:
// a proxy withdrawn by a changed record keeps its open connections until they end or its
// manager closes. Every operation may be called from any task. Time comes from the session's
// clock.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/admission.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/timer.h"
#include "client/event/event.h"
#include "client/health/health.h"
#include "client/proxy/proxy.h"

namespace qev::client::proxy {

inline constexpr std::string_view ProxyPhaseNew = "new";
inline constexpr std::string_view ProxyPhaseWaitStart = "wait start";
inline constexpr std::string_view ProxyPhaseStartErr = "start error";
inline constexpr std::string_view ProxyPhaseRunning = "running";
inline constexpr std::string_view ProxyPhaseCheckFailed = "check failed";
inline constexpr std::string_view ProxyPhaseClosed = "closed";

// The server's answer came for a proxy that is not waiting for one (a late answer to a resent
// registration, or one after a withdrawal); nothing was changed.
inline const base::Error kErrStatusNotWaitStart =
    base::NewError("status not wait start, ignore start message");

// The status of one proxy, as the admin API shows it.
struct WorkingStatus {
  std::string Name;  // as configured, without the user prefix
  std::string Type;
  std::string Phase;
  std::string Err;  // the last start error; empty when none
  ProxyConfigurerPtr Cfg;
  std::string RemoteAddr;  // as the server reported it in its last answer
};

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  struct Passkey {};
  Wrapper(Passkey, const base::Context& ctx, const ProxyConfigurerPtr& cfg,
          const SessionOptions& options, event::Handler handler);
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // Starts the status loop and the health monitor.
  void Start();
  // Closes the proxy, stops the monitor and the loop (no timer of the loop stays armed), and
  // withdraws the proxy. Final.
  void Stop();
  // Closed once Stop has run and the status loop and the monitor have ended.
  base::DoneSignal Done() const { return doneCh_; }
  // Waits for Done and until the status loop's task has let go of the wrapper.
  void Wait();
  // Applies the server's answer to the registration; kErrStatusNotWaitStart when none was
  // awaited, the server's text as an error when it refused, or the proxy's Run error.
  base::Error SetRunningStatus(const std::string& remoteAddr, const std::string& respErr);
  // Serves the work connection on a task of its own while the proxy runs; closes it otherwise.
  // The task keeps `ticket` (the connection's place under the session's bound) to its end.
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m, base::Ticket ticket = {});
  // Closes the work connections being served, waits until their tasks have ended, and closes
  // every later one at once. A task that its closed connection does not end (a proxy kind that
  // serves more than the connection) is ended by `Stop`, which closes the proxy: call it first.
  void CloseWorkConns();
  // The number of work connections being served.
  size_t ServingWorkConns() const;
  void SetInWorkConnCallback(WorkConnCallback cb);
  // A copy of the status; a failed reload of the running proxy's plugin shows in `Err`.
  WorkingStatus GetStatus() const;
  // The proxy's plugin when the proxy runs and its plugin can reload; none otherwise.
  plugin::client::PluginPtr RunningReloadablePlugin() const;

  const std::shared_ptr<util::xlog::Logger>& xl() const { return xl_; }
  const std::string& wireName() const { return wireName_; }

 private:
  friend std::shared_ptr<Wrapper> NewWrapper(const base::Context&, const ProxyConfigurerPtr&,
                                             const SessionOptions&, event::Handler);
  void checkWorker();
  void passLocked(base::Time now) REQUIRES(mu_);
  void sendCloseProxyLocked() REQUIRES(mu_);
  void statusNormalCallback();
  void statusFailedCallback();

  WorkingStatus status_ GUARDED_BY(mu_);
  ProxyPtr pxy_ GUARDED_BY(mu_);
  std::shared_ptr<health::Monitor> monitor_;
  event::Handler handler_;
  // 0: the local service counts as healthy; 1: as failed (until the first good check).
  std::atomic<uint32_t> health_{0};
  base::Time lastSendStartMsg_ GUARDED_BY(mu_);
  base::Time lastStartErr_ GUARDED_BY(mu_);
  base::DoneSignal closeCh_;
  base::DoneSignal doneCh_;
  const std::shared_ptr<base::WaitGroup> loop_ = std::make_shared<base::WaitGroup>();  // its task
  bool started_ GUARDED_BY(mu_) = false;
  base::Chan<bool> healthNotifyCh_{0};  // gets through only while the loop waits for it
  base::Timer wait_ GUARDED_BY(mu_);    // the status loop's current wait
  mutable base::SharedMutex mu_;
  // The work connections being served, shared with their tasks.
  struct WorkConns;
  const std::shared_ptr<WorkConns> work_;
  std::shared_ptr<util::xlog::Logger> xl_;
  base::Context ctx_;
  std::string wireName_;
  base::Clock* clock_;
};
using WrapperPtr = std::shared_ptr<Wrapper>;

// The wrapper of `cfg`'s proxy; starts nothing. `ctx` carries the session's prefix logger, to
// which the wrapper adds the proxy name.
WrapperPtr NewWrapper(const base::Context& ctx, const ProxyConfigurerPtr& cfg,
                      const SessionOptions& options, event::Handler handler);

}  // namespace qev::client::proxy
