// A `Control` is one logged-in session with the relay server, built over the `SessionContext` of
// a successful login (login.h).
//
// It owns the message dispatcher of the control stream, the request/reply transporter, the
// proxy manager and the visitor manager (managers.h). It answers the relay's requests for work
// connections (each on a task of its own: a new stream, `NewWorkConn`, then `StartWorkConn`
// without a time limit, then the proxy manager), passes `NewProxyResp` and `NatHoleResp` on,
// sends `Ping` and watches `Pong` when heartbeats are on (`transport.heartbeatInterval` and
// `transport.heartbeatTimeout`), and tears everything down when the control stream ends.
//
// Lifecycle: built -> `Run` (the worker task starts the dispatcher and the heartbeats; the
// proxies are registered) -> ending (the stream failed, a heartbeat time-out, an erroneous
// `Pong` or `GracefulClose`) -> done (`Done()` is closed once the session, both managers and
// every work connection still waiting for `StartWorkConn` are closed) -> ended (the work
// connections that proxies were serving are closed and their tasks have ended; `Wait` returns).
// Done comes first so that a new login need not wait for a work connection that is still in its
// local dial (up to 10 s). A Control never runs again. Its tasks hold shared ownership of it, so
// it lives until they have ended.
//
// Tasks: the worker owns the others (the dispatcher's read and send tasks, the heartbeat sender
// and checker, one task per work-connection request, and through the proxy manager the task of
// each work connection a proxy serves) and ends after all of them, once the session's
// multiplexer and both managers are closed; `Wait` waits for the worker, and so may return well
// after `Done`. An owner that lets go of a control calls `GracefulClose` (or `Close`) and then
// `Wait`, or hands that wait to a task owner that it waits for (the service, service.h). A task
// that the session cannot go on without (the worker, a heartbeat task, the dispatcher's) and
// cannot start, or that an exception ends, ends the session: `Done()` closes and the service logs
// in again.
//
// Work connections are bounded: at most `kMaxWorkConns` (or the number given) live at once,
// from the request to the end of their serving (one that a work-connection callback keeps is no
// longer counted once the callback has taken it). A request beyond it is refused at once (no
// stream, no task; the refusal is reported a line per burst); so is one whose task cannot start.
// The relay does not ask again for a refused request, so the session owes it: up to
// `transport.poolCount` owed requests are answered as soon as a work connection ends, and the
// relay's pool of ready work connections is whole again after a flood.
//
// Time comes from `clock` (nullptr: the real clock), which must outlive the control. Every
// public operation may be called from any task.
#pragma once

#include <atomic>
#include <memory>

#include "base/admission.h"
#include "base/clock.h"
#include "base/conn_tracker.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/sync.h"
#include "client/login.h"
#include "client/managers.h"
#include "pkg/msg/dispatcher.h"
#include "pkg/transport/transporter.h"
#include "pkg/util/xlog/xlog.h"

namespace qev::client {

// Live work connections of one session at most: a game server's players (tens, a few hundred
// for the largest) or a small site's visitors (a browser keeps up to 6 connections to a host)
// need some hundreds; 4,096 is ten times that, so a burst of some thousands (a crowd, or a flood
// a game server itself outlasts) is still carried. It holds the session's cost to about 8,200
// threads (a joined connection has two tasks), 2 GiB of reserved address space and 150 MiB of
// memory at most (bench/flood_bench measures about 15 KiB and 256 KiB a thread).
inline constexpr size_t kMaxWorkConns = 4096;

class Control : public std::enable_shared_from_this<Control> {
  struct Passkey {};

 public:
  // Never fails. `ctx` is the run context, whose prefix logger carries the run id; at most
  // `maxWorkConns` work connections are live at once.
  static std::shared_ptr<Control> NewControl(const base::Context& ctx, SessionContextPtr session,
                                             base::Clock* clock = nullptr,
                                             size_t maxWorkConns = kMaxWorkConns);
  Control(Passkey, const base::Context& ctx, SessionContextPtr session, base::Clock* clock,
          size_t maxWorkConns);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Starts the worker, then registers the proxies and starts the visitors.
  void Run(const config::ProxyList& proxies, const config::VisitorList& visitors);
  // Withdraws the proxies, closes the visitors, waits `drain`, then closes the session.
  void GracefulClose(base::Duration drain);
  void Close() { GracefulClose(base::Duration::zero()); }
  // Waits until the worker, and with it every task of the control, has ended (at once when
  // `Run` was not called). Not from a task of the control.
  void Wait();
  base::DoneSignal Done() const { return done_; }
  void SetInWorkConnCallback(HandleWorkConnFunc cb) { pm_->SetInWorkConnCallback(std::move(cb)); }
  // Visitors first, then proxies.
  base::Error UpdateAllConfigurer(const config::ProxyList& proxies,
                                  const config::VisitorList& visitors);

  // The session's managers, for status lookups and plugin reloads of the admin API.
  const ProxyManagerPtr& proxyManager() const { return pm_; }
  const VisitorManagerPtr& visitorManager() const { return vm_; }

  // A new message connection to the relay (for visitors).
  MsgConnResult connectServer() { return session_->Connector->Connect(); }
  // Hands `conn` to the visitor `name` of this session, as another visitor does; on an error the
  // caller keeps it.
  base::Error TransferConn(const std::string& name, base::ConnPtr conn) {
    return vm_->TransferConn(name, std::move(conn));
  }

 private:
  void RegisterHandlers();
  void Worker();
  void StartHeartbeats();
  void closeSession();
  // Admits one request for a work connection and starts its task; false when refused.
  bool acceptReqWorkConn();
  // Answers owed requests while work connections can be admitted.
  void answerOwed();
  void handleReqWorkConn(const base::Ticket& ticket);
  // Announces the new work connection `conn` (tracked) and hands it to its proxy with `ticket`.
  void startWorkConn(const std::shared_ptr<msg::Conn>& conn, const base::Ticket& ticket);
  void handleNewProxyResp(const msg::NewProxyResp& m);
  void handleNatHoleResp(const msg::MessagePtr& m);
  void handlePong(const msg::Pong& m);
  // Tracks a work connection until its `StartWorkConn` has come; false when the session has
  // ended already (the connection is then closed).
  bool TrackWorkConn(const base::ConnPtr& conn);
  void UntrackWorkConn(const base::ConnPtr& conn);

  const base::Context ctx_;
  const std::shared_ptr<util::xlog::Logger> xl_;
  const SessionContextPtr session_;
  base::Clock* const clock_;
  const std::shared_ptr<msg::Dispatcher> dispatcher_;
  const std::shared_ptr<transport::MessageTransporter> transporter_;
  ProxyManagerPtr pm_;
  VisitorManagerPtr vm_;
  const base::DoneSignal done_;
  // Closed by the worker once the dispatcher has ended: the heartbeat tasks stop.
  const base::DoneSignal stop_;
  // The worker; and the tasks it waits for (heartbeats, work-connection requests).
  const std::shared_ptr<base::WaitGroup> worker_ = std::make_shared<base::WaitGroup>();
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  std::atomic<bool> started_{false};  // Run has started the worker
  // Nanoseconds since the Unix epoch of the last good Pong (of NewControl before the first).
  std::atomic<int64_t> last_pong_;

  // Work connections before their StartWorkConn; closed with the session.
  base::ConnTracker waiting_work_;
  // The bound on live work connections; each one's ticket goes along with it.
  base::Admission work_admission_;
  base::Mutex owed_mu_;
  size_t owed_ GUARDED_BY(owed_mu_) = 0;  // refused requests to answer later
  // False once the worker waits for the requests' tasks: none is started after that.
  bool answering_ GUARDED_BY(owed_mu_) = true;
};
using ControlPtr = std::shared_ptr<Control>;

}  // namespace qev::client
