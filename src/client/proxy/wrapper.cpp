#include "client/proxy/wrapper.h"

#include <chrono>

#include "base/addr.h"
#include "base/conn_tracker.h"
#include "base/format.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "client/proxy/names.h"

namespace qev::client::proxy {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstCheckWait = 500ms;
constexpr base::Duration kPassInterval = 3s;
constexpr base::Duration kResendAfter = 20s;
constexpr base::Duration kRetryAfterStartError = 30s;

plugin::client::Reloadable* AsReloadable(const plugin::client::PluginPtr& plugin) {
  return dynamic_cast<plugin::client::Reloadable*>(plugin.get());
}

}  // namespace

struct Wrapper::WorkConns {
  base::ConnTracker serving;  // once closed, later connections are closed at once
  // The serving tasks: told Done once each has ended and let go of the proxy.
  const std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();
};

WrapperPtr NewWrapper(const base::Context& ctx, const ProxyConfigurerPtr& cfg,
                      const SessionOptions& options, event::Handler handler) {
  auto w = std::make_shared<Wrapper>(Wrapper::Passkey{}, ctx, cfg, options, std::move(handler));
  const config::v1::ProxyBaseConfig& base = *cfg->GetBaseConfig();
  if (!base.HealthCheck.Type.empty() && base.LocalPort > 0) {
    w->health_.store(1);
    std::weak_ptr<Wrapper> weak = w;
    w->monitor_ = health::NewMonitor(
        w->ctx_, base::JoinHostPort(base.LocalIP, std::to_string(base.LocalPort)),
        [weak] {
          if (auto self = weak.lock()) self->statusNormalCallback();
        },
        [weak] {
          if (auto self = weak.lock()) self->statusFailedCallback();
        },
        base.HealthCheck, options.clock);
    w->xl_->Tracef("enable health check monitor");
  }
  ProxyPtr pxy = NewProxy(w->ctx_, cfg, options);
  base::WriterLock lock(w->mu_);
  w->pxy_ = std::move(pxy);
  return w;
}

Wrapper::Wrapper(Passkey, const base::Context& ctx, const ProxyConfigurerPtr& cfg,
                 const SessionOptions& options, event::Handler handler)
    : handler_(std::move(handler)), work_(std::make_shared<WorkConns>()), clock_(options.clock) {
  const config::v1::ProxyBaseConfig& base = *cfg->GetBaseConfig();
  xl_ = util::xlog::FromContextSafe(ctx)->Spawn();
  xl_->AddPrefix({base.Name, base.Name, 10});
  ctx_ = util::xlog::NewContext(ctx, xl_);
  status_ = WorkingStatus{
      .Name = base.Name, .Type = base.Type, .Phase = std::string(ProxyPhaseNew), .Cfg = cfg};
  wireName_ = WireName(options.clientCfg->User, base.Name);
}

void Wrapper::Start() {
  {
    base::WriterLock lock(mu_);
    if (started_ || status_.Phase == ProxyPhaseClosed) return;
    started_ = true;
  }
  base::Error err = monitor_ ? monitor_->Start() : base::Error();
  if (!err) {
    loop_->Add(1);  // a refused start tells the group Done itself
    base::TaskResult started = base::TryGo(
        [self = shared_from_this()] {
          self->checkWorker();
          if (self->monitor_) self->monitor_->Wait();
          self->doneCh_.Close();
        },
        base::TaskOptions{.small = true, .group = loop_, .purpose = "proxy"});
    err = started.err;
  }
  if (!err) return;
  // Without its tasks the proxy cannot run: it stays out of service with the error, until its
  // record is applied again (a reload, the next login); the other proxies go on.
  if (monitor_) {
    monitor_->Stop();
    monitor_->Wait();
  }
  {
    base::WriterLock lock(mu_);
    status_.Phase = std::string(ProxyPhaseStartErr);
    status_.Err = err.Text();
  }
  xl_->Warnf("start error: %v", err);  // the prefix names the proxy
  doneCh_.Close();
}

void Wrapper::Wait() {
  doneCh_.Wait();
  loop_->Wait();
}

void Wrapper::Stop() {
  base::WriterLock lock(mu_);
  if (status_.Phase == ProxyPhaseClosed) return;
  closeCh_.Close();
  healthNotifyCh_.Close();
  wait_.Stop();
  if (pxy_) pxy_->Close();
  if (monitor_) monitor_->Stop();
  status_.Phase = ProxyPhaseClosed;
  sendCloseProxyLocked();
  if (!started_) doneCh_.Close();
}

void Wrapper::sendCloseProxyLocked() {
  event::CloseProxyPayload payload;
  payload.CloseProxyMsg = std::make_shared<msg::CloseProxy>();
  payload.CloseProxyMsg->ProxyName = wireName_;
  (void)handler_(payload);  // fails only once the control is closing
}

// The loop's timers are armed under the lock and Stop disarms them there, so that a stopped
// wrapper leaves no timer armed once Stop returns (and no pass runs after it).
void Wrapper::checkWorker() {
  auto& clock = base::ClockOrReal(clock_);
  if (monitor_) {
    base::Timer first;
    {
      base::WriterLock lock(mu_);
      if (closeCh_.IsClosed()) return;
      first = wait_ = base::NewTimer(kFirstCheckWait, clock_);
    }
    int got = base::Select(base::DoneCase(closeCh_), base::RecvCase(first.C()));
    first.Stop();
    if (got == 0) return;
  }
  for (;;) {
    base::Time now = clock.Now();
    base::Timer pass;
    {
      base::WriterLock lock(mu_);
      if (closeCh_.IsClosed()) return;
      passLocked(now);
      pass = wait_ = base::NewTimer(kPassInterval, clock_);
    }
    base::Select(base::DoneCase(closeCh_), base::RecvCase(pass.C()),
                 base::RecvCase(healthNotifyCh_));
    pass.Stop();
    if (closeCh_.IsClosed()) return;
  }
}

void Wrapper::passLocked(base::Time now) {
  const std::string& phase = status_.Phase;
  if (health_.load() == 1) {
    if (phase == ProxyPhaseRunning || phase == ProxyPhaseWaitStart) {
      sendCloseProxyLocked();
      xl_->Tracef("change status from [%s] to [%s]", phase, ProxyPhaseCheckFailed);
      status_.Phase = ProxyPhaseCheckFailed;
    }
    return;
  }
  bool again = phase == ProxyPhaseNew || phase == ProxyPhaseCheckFailed ||
               (phase == ProxyPhaseWaitStart && now - lastSendStartMsg_ > kResendAfter) ||
               (phase == ProxyPhaseStartErr && now - lastStartErr_ > kRetryAfterStartError);
  if (!again) return;
  xl_->Tracef("change status from [%s] to [%s]", phase, ProxyPhaseWaitStart);
  status_.Phase = ProxyPhaseWaitStart;
  event::StartProxyPayload payload;
  payload.NewProxyMsg = std::make_shared<msg::NewProxy>();
  status_.Cfg->MarshalToMsg(payload.NewProxyMsg.get());
  payload.NewProxyMsg->ProxyName = wireName_;
  lastSendStartMsg_ = now;
  (void)handler_(payload);  // fails only once the control is closing
}

base::Error Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& respErr) {
  base::WriterLock lock(mu_);
  if (status_.Phase != ProxyPhaseWaitStart) return kErrStatusNotWaitStart;
  status_.RemoteAddr = remoteAddr;
  auto startError = [&](base::Error err) REQUIRES(mu_) {
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = err.Text();
    lastStartErr_ = base::ClockOrReal(clock_).Now();
    return err;
  };
  if (!respErr.empty()) return startError(base::NewError(respErr));
  // A record without a proxy kind cannot run; it is refused like a proxy that fails to start.
  base::Error err =
      pxy_ ? pxy_->Run() : base::Errorf("proxy type %s is not supported", status_.Type);
  if (err) {
    sendCloseProxyLocked();
    return startError(err);
  }
  status_.Phase = ProxyPhaseRunning;
  status_.Err.clear();
  return {};
}

void Wrapper::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m, base::Ticket ticket) {
  std::string phase;
  ProxyPtr pxy;
  {
    base::ReaderLock lock(mu_);
    phase = status_.Phase;
    pxy = pxy_;
  }
  if (phase != ProxyPhaseRunning || !pxy) {
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  // Counted before it is tracked: CloseWorkConns then waits for every task of a connection that
  // it did not refuse.
  work_->tasks->Add(1);
  if (!work_->serving.Track(conn)) {
    work_->tasks->Done();
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  xl_->Debugf("start a new work connection, localAddr: %s remoteAddr: %s",
              conn->LocalAddr().String(), conn->RemoteAddr().String());
  // The task counts until it has ended and let go of everything it held: nothing it holds
  // reaches the proxy, its logger or the session's clock after CloseWorkConns.
  base::TaskResult started = base::TryGo(
      [work = work_, pxy = std::move(pxy), conn, m, ticket = std::move(ticket)]() mutable {
        // An exception while serving it (out of memory): this connection alone is closed.
        if (!base::GuardWork("work connection", [&] { pxy->InWorkConn(conn, m); })) {
          (void)conn->Close();  // nothing to do if closing fails
        }
        pxy.reset();
        work->serving.Untrack(conn);
        ticket = {};
      },
      base::TaskOptions{.small = true, .group = work_->tasks, .purpose = "work connection"});
  if (started.err) {      // the group was told Done by the refused start
    (void)conn->Close();  // nothing to do if closing fails
    work_->serving.Untrack(conn);
  }
}

void Wrapper::CloseWorkConns() {
  work_->serving.CloseAll();
  work_->tasks->Wait();
}

size_t Wrapper::ServingWorkConns() const {
  return work_->serving.Size();
}

void Wrapper::SetInWorkConnCallback(WorkConnCallback cb) {
  base::ReaderLock lock(mu_);
  if (pxy_) pxy_->SetInWorkConnCallback(std::move(cb));
}

WorkingStatus Wrapper::GetStatus() const {
  base::ReaderLock lock(mu_);
  WorkingStatus out = status_;
  if (out.Phase != ProxyPhaseRunning || !pxy_) return out;
  plugin::client::PluginPtr plugin = pxy_->GetPlugin();
  if (auto* reloadable = AsReloadable(plugin)) {
    if (base::Error err = reloadable->ReloadError()) {
      if (!out.Err.empty()) out.Err += "; ";
      out.Err += base::Sprintf("reload plugin %s: %v", plugin->Name(), err);
    }
  }
  return out;
}

plugin::client::PluginPtr Wrapper::RunningReloadablePlugin() const {
  base::ReaderLock lock(mu_);
  if (status_.Phase != ProxyPhaseRunning || !pxy_) return nullptr;
  plugin::client::PluginPtr plugin = pxy_->GetPlugin();
  return AsReloadable(plugin) ? plugin : nullptr;
}

void Wrapper::statusNormalCallback() {
  health_.store(0);
  healthNotifyCh_.TrySend(true);
  xl_->Infof("health check success");
}

void Wrapper::statusFailedCallback() {
  health_.store(1);
  healthNotifyCh_.TrySend(true);
  xl_->Infof("health check failed");
}

}  // namespace qev::client::proxy
