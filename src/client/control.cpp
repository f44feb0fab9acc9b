#include "client/control.h"

#include <algorithm>
#include <functional>

#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "client/proxy/names.h"
#include "client/proxy/wrapper.h"
#include "pkg/msg/types.h"
#include "pkg/util/wait/wait.h"

namespace qev::client {

namespace v1 = config::v1;

namespace {

int64_t NanosOf(base::Time t) {
  return base::UnixNano(t);
}

}  // namespace

std::shared_ptr<Control> Control::NewControl(const base::Context& ctx, SessionContextPtr session,
                                             base::Clock* clock, size_t maxWorkConns) {
  auto c = std::make_shared<Control>(Passkey{}, ctx, std::move(session), clock, maxWorkConns);
  c->RegisterHandlers();
  std::weak_ptr<Control> weak = c;
  c->work_admission_.SetOnRelease([weak] {
    if (auto self = weak.lock()) self->answerOwed();
  });
  return c;
}

Control::Control(Passkey, const base::Context& ctx, SessionContextPtr session, base::Clock* clock,
                 size_t maxWorkConns)
    : ctx_(ctx),
      xl_(util::xlog::FromContextSafe(ctx)),
      session_(std::move(session)),
      clock_(clock),
      dispatcher_(msg::NewDispatcher(session_->Conn)),
      transporter_(transport::NewMessageTransporter(transport::DispatcherSender(dispatcher_))),
      last_pong_(NanosOf(base::ClockOrReal(clock).Now())),
      work_admission_(maxWorkConns, "work connection") {
  pm_ = NewProxyManager(ProxyManagerOptions{
      .ctx = ctx_,
      .common = session_->Common,
      .transporter = transporter_,
      .vnet = session_->VnetController,
      .encryptionKey = session_->Auth->EncryptionKey(),
      .udpPacketCodec = session_->UDPPacketCodec,
      .clock = clock_,
  });
  std::weak_ptr<MessageConnector> connector = session_->Connector;
  vm_ = NewVisitorManager(VisitorManagerOptions{
      .ctx = ctx_,
      .common = session_->Common,
      .transporter = transporter_,
      .vnet = session_->VnetController,
      .runID = session_->RunID,
      .udpPacketCodec = session_->UDPPacketCodec,
      .connectServer = [connector]() -> MsgConnResult {
        auto c = connector.lock();
        if (!c) return {nullptr, base::kErrClosed};
        return c->Connect();
      },
      .clock = clock_,
  });
}

void Control::RegisterHandlers() {
  std::weak_ptr<Control> weak = weak_from_this();
  // Each request on a task of its own, which the worker waits for: the read task that starts it
  // runs while the worker holds the control, so the lock here always succeeds.
  dispatcher_->RegisterHandler(msg::ReqWorkConn{}, [weak](const msg::MessagePtr&) {
    auto self = weak.lock();
    if (!self || self->acceptReqWorkConn()) return;
    base::MutexLock lock(self->owed_mu_);
    const auto pool =
        static_cast<size_t>(std::max<int64_t>(self->session_->Common->Transport.PoolCount, 0));
    if (self->answering_ && self->owed_ < pool) ++self->owed_;
  });
  dispatcher_->RegisterHandler(msg::NewProxyResp{}, [weak](const msg::MessagePtr& m) {
    if (auto self = weak.lock()) self->handleNewProxyResp(*msg::As<msg::NewProxyResp>(m.get()));
  });
  dispatcher_->RegisterHandler(msg::NatHoleResp{}, [weak](const msg::MessagePtr& m) {
    if (auto self = weak.lock()) self->handleNatHoleResp(m);
  });
  dispatcher_->RegisterHandler(msg::Pong{}, [weak](const msg::MessagePtr& m) {
    if (auto self = weak.lock()) self->handlePong(*msg::As<msg::Pong>(m.get()));
  });
}

void Control::Run(const config::ProxyList& proxies, const config::VisitorList& visitors) {
  worker_->Add(1);  // a refused start tells the group Done itself
  base::TaskResult started =
      base::TryGo([self = shared_from_this()] { self->Worker(); },
                  base::TaskOptions{.small = true, .group = worker_, .purpose = "control session"});
  if (started.err) {
    // The session cannot run: it ends at once, as a lost one does, and the service logs in again.
    xl_->Errorf("control session ends: %v", started.err);
    closeSession();
    pm_->CloseWorkConns();
    done_.Close();
    return;
  }
  started_ = true;
  pm_->UpdateAll(proxies);
  vm_->UpdateAll(visitors);
}

void Control::Wait() {
  worker_->Wait();
}

void Control::Worker() {
  // A step that throws ends only itself: the session still ends below, and Done closes.
  auto step = [](const std::function<void()>& fn) { (void)base::GuardWork("control session", fn); };
  step([&] { StartHeartbeats(); });
  dispatcher_->Run();
  dispatcher_->Done().Wait();
  xl_->Debugf("control message dispatcher exited");
  closeSession();
  // No handler runs or starts a work-connection request after the dispatcher's tasks, nor does a
  // release answer an owed one once the requests' tasks are awaited; the heartbeats end with
  // stop_, the requests with the closed session.
  dispatcher_->Wait();
  {
    base::MutexLock lock(owed_mu_);
    answering_ = false;
    owed_ = 0;
  }
  stop_.Close();
  tasks_->Wait();
  step([&] { pm_->Close(); });
  step([&] { vm_->Close(); });
  // Done before the work connections' tasks have ended (one may be in its 10 s local dial): a
  // new login need not wait for them; Wait does.
  done_.Close();
  // After a graceful close's drain too: the session is gone, so are its work connections.
  pm_->CloseWorkConns();
}

void Control::StartHeartbeats() {
  const v1::ClientTransportConfig& t = session_->Common->Transport;
  const int64_t interval = t.HeartbeatInterval;
  const int64_t timeout = t.HeartbeatTimeout;
  // Without its heartbeats the session cannot go on: when one cannot start, or an exception
  // ends it, the session ends.
  auto start = [this](std::function<void()> fn) {
    tasks_->Add(1);  // a refused start tells the group Done itself
    base::TaskResult started = base::TryGo(
        [self = shared_from_this(), fn = std::move(fn)] {
          if (!base::GuardWork("control session", fn)) self->closeSession();
        },
        base::TaskOptions{.small = true, .group = tasks_, .purpose = "control session"});
    if (started.err) {
      xl_->Errorf("control session ends: %v", started.err);
      closeSession();
    }
  };
  if (interval > 0) {
    start([self = shared_from_this(), interval] {
      util::wait::FastBackoffOptions opts;
      opts.Duration = std::chrono::seconds(interval);
      opts.Factor = 2.0;
      opts.Jitter = 0.1;
      opts.MaxDuration = std::chrono::seconds(interval);
      opts.InitDurationIfFail = std::chrono::seconds(1);
      auto manager = util::wait::NewFastBackoffManager(opts, self->clock_);
      auto send = [&self]() -> util::wait::RunResult {
        self->xl_->Debugf("send heartbeat to server");
        auto ping = std::make_shared<msg::Ping>();
        if (base::Error err = self->session_->Auth->SetPing(*ping)) {
          self->xl_->Warnf("error during ping authentication: %v, skip sending ping message", err);
          return {false, err};
        }
        (void)self->dispatcher_->Send(ping);  // fails only once the control is closing
        return {false, {}};
      };
      util::wait::BackoffUntil(send, *manager, true, self->stop_, self->clock_);
    });
  }
  if (interval > 0 && timeout > 0) {
    start([self = shared_from_this(), timeout] {
      auto check = [&self, limit = base::Duration(std::chrono::seconds(timeout))] {
        base::Time last = base::FromUnixNano(self->last_pong_.load());
        if (base::ClockOrReal(self->clock_).Since(last) > limit) {
          self->xl_->Warnf("heartbeat timeout");
          self->closeSession();
        }
      };
      util::wait::Until(check, std::chrono::seconds(1), self->stop_, self->clock_);
    });
  }
}

void Control::GracefulClose(base::Duration drain) {
  pm_->Close();
  vm_->Close();
  if (drain > base::Duration::zero()) base::NewTimer(drain, clock_).C().Recv();
  closeSession();
  // Without a worker nobody else would end the work connections and close it.
  if (!started_) {
    pm_->CloseWorkConns();
    done_.Close();
  }
}

base::Error Control::UpdateAllConfigurer(const config::ProxyList& proxies,
                                         const config::VisitorList& visitors) {
  vm_->UpdateAll(visitors);
  pm_->UpdateAll(proxies);
  return {};
}

void Control::closeSession() {
  waiting_work_.CloseAll();
  (void)session_->Conn->Close();       // nothing to do if closing fails
  (void)session_->Connector->Close();  // nothing to do if closing fails
}

bool Control::TrackWorkConn(const base::ConnPtr& conn) {
  if (waiting_work_.Track(conn)) return true;
  (void)conn->Close();  // nothing to do if closing fails
  return false;
}

void Control::UntrackWorkConn(const base::ConnPtr& conn) {
  waiting_work_.Untrack(conn);
}

bool Control::acceptReqWorkConn() {
  base::Ticket ticket = work_admission_.TryAdmit();
  if (!ticket) return false;
  {
    base::MutexLock lock(owed_mu_);
    if (!answering_) return true;  // the session has ended: nothing is owed any more
    tasks_->Add(1);                // a refused start tells the group Done itself
  }
  base::TaskResult started =
      base::TryGo([self = shared_from_this(), ticket] { self->handleReqWorkConn(ticket); },
                  base::TaskOptions{.small = true, .group = tasks_, .purpose = "work connection"});
  return !started.err;
}

void Control::answerOwed() {
  for (;;) {
    {
      base::MutexLock lock(owed_mu_);
      if (!answering_ || owed_ == 0) return;
      if (work_admission_.Live() >= work_admission_.Limit()) return;
      --owed_;
    }
    // An answer that fails is not owed again: its own release would ask for it at once.
    if (!acceptReqWorkConn()) return;
  }
}

void Control::handleReqWorkConn(const base::Ticket& ticket) {
  MsgConnResult opened = session_->Connector->Connect();
  if (opened.err) {
    xl_->Warnf("start new connection to server error: %v", opened.err);
    return;
  }
  std::shared_ptr<msg::Conn> conn = opened.conn;
  if (!TrackWorkConn(conn)) return;
  // An exception while this one is set up (out of memory): it alone is closed.
  if (!base::GuardWork("work connection", [&] { startWorkConn(conn, ticket); })) {
    UntrackWorkConn(conn);
    (void)conn->Close();  // nothing to do if closing fails
  }
}

void Control::startWorkConn(const std::shared_ptr<msg::Conn>& conn, const base::Ticket& ticket) {
  auto fail = [&] {
    UntrackWorkConn(conn);
    (void)conn->Close();  // nothing to do if closing fails
  };
  msg::NewWorkConn work;
  work.RunID = session_->RunID;
  if (base::Error err = session_->Auth->SetNewWorkConn(work)) {
    xl_->Warnf("error during NewWorkConn authentication: %v", err);
    return fail();
  }
  if (base::Error err = conn->WriteMsg(work)) {
    xl_->Warnf("work connection write to server error: %v", err);
    return fail();
  }
  msg::StartWorkConn start;
  if (base::Error err = conn->ReadMsgInto(start)) {
    xl_->Tracef("work connection closed before response StartWorkConn message: %v", err);
    return fail();
  }
  UntrackWorkConn(conn);
  if (!start.Error.empty()) {
    xl_->Errorf("StartWorkConn contains error: %s", start.Error);
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  start.ProxyName = proxy::StripUserPrefix(session_->Common->User, start.ProxyName);
  pm_->HandleWorkConn(start.ProxyName, conn->Underlying(), start, ticket);
}

void Control::handleNewProxyResp(const msg::NewProxyResp& m) {
  std::string name = proxy::StripUserPrefix(session_->Common->User, m.ProxyName);
  if (base::Error err = pm_->StartProxy(name, m.RemoteAddr, m.Error)) {
    // A late second answer (to a registration sent again) finds the proxy running already:
    // nothing failed, so it is not reported as a start error.
    if (base::Is(err, proxy::kErrStatusNotWaitStart)) {
      xl_->Debugf("[%s] %v", name, err);
      return;
    }
    xl_->Warnf("[%s] start error: %v", name, err);
    return;
  }
  xl_->Infof("[%s] start proxy success", name);
}

void Control::handleNatHoleResp(const msg::MessagePtr& m) {
  const auto* resp = msg::As<msg::NatHoleResp>(m.get());
  if (!transporter_->DispatchWithType(m, msg::natHoleReplyType(), resp->TransactionID)) {
    xl_->Tracef("dispatch NatHoleResp message to related proxy error");
  }
}

void Control::handlePong(const msg::Pong& m) {
  if (!m.Error.empty()) {
    xl_->Errorf("pong message contains error: %s", m.Error);
    closeSession();
    return;
  }
  last_pong_.store(NanosOf(base::ClockOrReal(clock_).Now()));
  xl_->Debugf("receive heartbeat from server");
}

}  // namespace qev::client
