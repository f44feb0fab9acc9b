/*
 * Serves local users over a direct tunnel to the visited proxy's side, made by NAT hole punching.
 * Run starts the tasks: accept loops feed handleConn, which asks openTunnel for a stream from
 * session_ and joins the user to it. When session_ cannot give one, getTunnelConn posts to
 * startTunnelCh_, and processTunnelStartEvents answers by running makeNatHole, which puts a new
 * hole into session_ for a later attempt to find. The callers and the hole maker thus meet only
 * through session_ and that channel. Run sets ctx_ and session_ before it starts a task, and Close
 * cancels ctx_ to end their waits.
 */
#include "client/visitor/xtcp.h"
#include "base/mutex.h"

#include <chrono>

#include "base/format.h"
#include "base/net.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/timer.h"
#include "pkg/nathole/nathole.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/util/util.h"
#include "vantik/io/io.h"

namespace qev::client::visitor {
namespace {

namespace v1 = config::v1;
using namespace std::chrono_literals;

// Bounds the pre-check and the information exchange separately, so the two together may take up to
// 10 s.
constexpr base::Duration kNatHoleTimeout = 5s;

// Formats a list for the log: "a" and "b" give "[a b]", an empty list gives "[]".
std::string ListText(const std::vector<std::string>& list) {
  return base::Concat({"[", base::Join(list, " "), "]"});
}

}  // namespace

XTCPVisitor::XTCPVisitor(BaseVisitorPtr base, std::shared_ptr<const v1::XTCPVisitorConfig> cfg,
                         ClientConfigPtr clientCfg, base::Clock* clock)
    : base_(std::move(base)),
      cfg_(std::move(cfg)),
      clientCfg_(std::move(clientCfg)),
      clock_(clock),
      ctx_(base_->ctx()) {}

// The bucket starts full, so the first perHour calls pass without waiting.
XTCPVisitor::RetryLimiter::RetryLimiter(int64_t perHour, base::Clock* clock)
    : perHour_(perHour),
      clock_(clock),
      tokens_(static_cast<double>(perHour)),
      last_(base::ClockOrReal(clock).Now()) {}

// Takes one token, sleeping off any shortage; false means the context ended. At 8 an hour a token
// returns every 450 s: eight calls in a row pass, and a ninth at once leaves -1 and waits 450 s.
bool XTCPVisitor::RetryLimiter::Wait(const base::Context& ctx) {
  // Zero takes this exit too, which keeps the division below from dividing by zero.
  if (perHour_ <= 0) return !ctx.Err();  // a negative rate never waits
  const base::Duration refill = base::Duration(std::chrono::hours(1)) / perHour_;
  const base::Time now = base::ClockOrReal(clock_).Now();
  tokens_ = std::min<double>(
      static_cast<double>(perHour_),
      tokens_ + static_cast<double>((now - last_).count()) / static_cast<double>(refill.count()));
  last_ = now;
  // The count may go negative and is not reset after the wait: the time slept is credited by the
  // next call through last_, so the debt is paid exactly once.
  tokens_ -= 1;
  if (tokens_ >= 0) return !ctx.Err();
  const auto wait = base::Duration(static_cast<int64_t>(-tokens_ * refill.count()));
  base::Timer t = base::NewTimer(wait, clock_);
  const bool ok = base::Select(base::RecvCase(t.C()), base::DoneCase(ctx.Done())) == 0;
  t.Stop();
  return ok;
}

// False means the visitor is closing and the caller should end; a zero or negative duration
// returns true at once.
bool XTCPVisitor::sleepFor(base::Duration d) {
  if (ctx_.Err()) return false;
  if (d <= base::Duration::zero()) return true;
  base::Timer t = base::NewTimer(d, clock_);
  const bool ok = base::Select(base::RecvCase(t.C()), base::DoneCase(ctx_.Done())) == 0;
  t.Stop();
  return ok;
}

base::Error XTCPVisitor::Run() {
  // The tasks read ctx_ without a lock, so it has to be replaced before the first of them starts.
  std::tie(ctx_, cancel_) = base::WithCancel(base_->ctx());
  // A session that is already set is kept; otherwise any protocol other than "kcp" gets QUIC.
  if (!session_) {
    if (cfg_->Protocol == "kcp") {
      session_ = std::make_shared<KCPTunnelSession>();
    } else {
      session_ = std::make_shared<QUICTunnelSession>(ctx_, clientCfg_);
    }
  }
  const v1::VisitorBaseConfig& cfg = *cfg_->GetBaseConfig();
  auto handler = [self = shared_from_this()](base::ConnPtr conn) {
    self->handleConn(std::move(conn));
  };
  // Without a positive port there is no local listener, and users arrive only through the internal
  // one.
  if (cfg.BindPort > 0) {
    base::ListenResult l =
        base::ListenTCP(base::JoinHostPort(cfg.BindAddr, std::to_string(cfg.BindPort)));
    if (l.err) return l.err;
    // Registered before the loop starts, so that Close can close the listener even when the loop's
    // task fails to start.
    base_->setListener(l.listener);
    if (base::Error err = base_->acceptLoop(l.listener, "xtcp local", handler)) return err;
  }
  if (base::Error err = base_->acceptLoop(base_->internalLn(), "xtcp internal", handler)) {
    return err;
  }
  if (base::Error err =
          base_->Spawn([self = shared_from_this()] { self->processTunnelStartEvents(); })) {
    return err;
  }
  if (cfg_->KeepTunnelOpen) {
    // Must exist before the worker starts, since the worker uses it without a null check.
    retryLimiter_ = std::make_unique<RetryLimiter>(cfg_->MaxRetriesAnHour, clock_);
    if (base::Error err =
            base_->Spawn([self = shared_from_this()] { self->keepTunnelOpenWorker(); })) {
      return err;
    }
  }
  if (base_->plugin()) base_->plugin()->Start();
  return {};
}

void XTCPVisitor::Close() {
  base::WriterLock lock(base_->mu());
  base_->Close();
  // Wakes the tasks that wait on a timer or channel, which closing the listeners and connections
  // does not reach.
  cancel_();
  if (session_) session_->Close();
}

void XTCPVisitor::handleConn(base::ConnPtr userConn) {
  const auto& xl = base_->xl();
  xl->Debugf("get a new xtcp user connection");
  base::Context work = ctx_;
  base::CancelFunc cancel = [] {};
  // With a fallback the user waits at most FallbackTimeoutMs; openTunnel still applies its own
  // limit, so the earlier of the two wins.
  if (!cfg_->FallbackTo.empty()) {
    std::tie(work, cancel) =
        base::WithTimeout(ctx_, std::chrono::milliseconds(cfg_->FallbackTimeoutMs), clock_);
  }
  base::ConnResult tunnel = openTunnel(work);
  cancel();
  auto closeUser = [&](const base::Error& failure) {
    auto* notifying = dynamic_cast<util::net::CloseNotifyConn*>(userConn.get());
    if (failure && notifying) {
      (void)notifying->CloseWithError(failure);  // nothing to do if closing fails
    } else {
      (void)userConn->Close();  // nothing to do if closing fails
    }
  };
  if (tunnel.err) {
    xl->Errorf("open tunnel error: %v", tunnel.err);
    if (!cfg_->FallbackTo.empty()) {
      xl->Debugf("try to transfer connection to visitor: %s", cfg_->FallbackTo);
      base::Error err = base_->helper().TransferConn(cfg_->FallbackTo, userConn);
      // The connection now belongs to the other visitor and must not be closed here. After a
      // failed transfer it is still ours, and is closed below with the tunnel's error.
      if (!err) return;
      xl->Errorf("transfer connection to visitor %s error: %v", cfg_->FallbackTo, err);
    }
    closeUser(tunnel.err);
    return;
  }
  WrappedVisitorConn wrapped = wrapVisitorConn(tunnel.conn, *cfg_->GetBaseConfig());
  if (wrapped.err) {
    xl->Errorf("%v", wrapped.err);
    (void)tunnel.conn->Close();  // nothing to do if closing fails
    closeUser(wrapped.err);
    return;
  }
  // Runs on this connection's own task, so the visitor's Close, which closes the user connection,
  // ends the join.
  vantik::io::JoinResult joined = vantik::io::Join(userConn, wrapped.stream);
  xl->Debugf("join connections closed");
  if (!joined.errs.empty()) xl->Tracef("join connections errors: %v", joined.errs);
  // Only after the join, which was still using the compressors.
  wrapped.recycle();
  (void)userConn->Close();  // nothing to do if closing fails
}

base::ConnResult XTCPVisitor::openTunnel(const base::Context& ctx) {
  auto [timeoutCtx, cancel] = base::WithTimeout(ctx, kOpenTunnelTimeout, clock_);
  // A zero delay makes the first attempt immediate; later ones follow kOpenTunnelRetry after the
  // previous attempt ended.
  base::Timer retry = base::NewTimer(base::Duration::zero(), clock_);
  base::ConnResult out;
  for (;;) {
    int which = base::Select(base::DoneCase(ctx_.Done()), base::DoneCase(timeoutCtx.Done()),
                             base::RecvCase(retry.C()));
    if (which == 0) {
      out.err = ctx_.Err();
      break;
    }
    if (which == 1) {
      // The deadline may be this function's or the caller's shorter one, and both read the same; a
      // cancellation is passed on as it is.
      out.err = base::Is(timeoutCtx.Err(), base::kErrDeadlineExceeded)
                    ? base::NewError("open tunnel timeout")
                    : timeoutCtx.Err();
      break;
    }
    out = getTunnelConn(timeoutCtx);
    if (!out.err) break;
    // Having no session is the normal state while a hole is being made, so it is not logged on
    // each retry.
    if (!base::Is(out.err, errNoTunnelSession)) {
      base_->xl()->Warnf("get tunnel connection error: %v", out.err);
    }
    retry.Reset(kOpenTunnelRetry);
  }
  retry.Stop();
  cancel();
  return out;
}

base::ConnResult XTCPVisitor::getTunnelConn(const base::Context& ctx) {
  base::ConnResult r = session_->OpenConn(ctx);
  if (!r.err) return r;
  // Only a tunnel that failed is closed: with none found there is nothing to close, and a
  // tunnel that an attempt stores meanwhile is the one the next look takes.
  if (!base::Is(r.err, errNoTunnelSession)) session_->Close();
  // Does not wait: a request that cannot be delivered now is dropped, and the caller's next failed
  // attempt posts another.
  startTunnelCh_.TrySend(Empty{});
  return r;
}

// The one task that makes holes, so attempts never overlap however many users are waiting.
void XTCPVisitor::processTunnelStartEvents() {
  base::Clock& clock = base::ClockOrReal(clock_);
  for (;;) {
    std::optional<Empty> event;
    if (base::Select(base::DoneCase(ctx_.Done()), base::RecvCase(startTunnelCh_, &event)) == 0) {
      return;
    }
    const base::Time start = clock.Now();
    makeNatHole();
    // The spacing counts from the start of the attempt; one that took longer leaves a negative
    // rest and the next may begin at once.
    if (!sleepFor(kTunnelStartSpacing - clock.Since(start))) return;
  }
}

// Returns nothing: success shows only as a session that OpenConn can use, and failures are just
// logged, to be retried on the next request.
void XTCPVisitor::makeNatHole() {
  if (makeNatHoleHook_) {
    makeNatHoleHook_();
    return;
  }
  const auto& xl = base_->xl();
  const v1::VisitorBaseConfig& cfg = *cfg_->GetBaseConfig();
  const std::string proxyName = VisitedProxyName(cfg, clientCfg_->User);
  std::shared_ptr<transport::MessageTransporter> transporter = base_->helper().MsgTransporter();
  xl->Tracef("makeNatHole start");
  if (!transporter) {
    xl->Warnf("nathole precheck error: %v", base::NewError("no control session"));
    return;
  }
  // Comes before the STUN work, so that a refused proxy costs no address discovery.
  if (base::Error err = nathole::PreCheck(ctx_, *transporter, proxyName, kNatHoleTimeout)) {
    xl->Warnf("nathole precheck error: %v", err);
    return;
  }
  xl->Tracef("nathole prepare start");
  const bool disableAssisted = cfg_->NatTraversal && cfg_->NatTraversal->DisableAssistedAddrs;
  nathole::PrepareOutcome prepared =
      nathole::Prepare({clientCfg_->NatHoleSTUNServer}, disableAssisted);
  if (prepared.err) {
    xl->Warnf("nathole prepare error: %v", prepared.err);
    return;
  }
  const nathole::PrepareResult& p = prepared.result;
  xl->Infof(
      "nathole prepare success, nat type: %s, behavior: %s, addresses: %s, "
      "assistedAddresses: %s",
      p.NatType, p.Behavior, ListText(p.Addrs), ListText(p.AssistedAddrs));

  auto m = std::make_shared<msg::NatHoleVisitor>();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  m->TransactionID = nathole::NewTransactionID();
  m->ProxyName = proxyName;
  m->Protocol = cfg_->Protocol;
  // Derived from the same second that is sent as Timestamp; the two must stay equal for the key to
  // be recomputed from the message.
  m->SignKey = util::GetAuthKey(cfg.SecretKey, now);
  m->Timestamp = now;
  m->MappedAddrs = p.Addrs;
  m->AssistedAddrs = p.AssistedAddrs;
  // Copied because the message itself is moved away in the call that also needs the id.
  const std::string transactionID = m->TransactionID;
  xl->Tracef("nathole exchange info start");
  nathole::ExchangeResult exchanged =
      nathole::ExchangeInfo(ctx_, *transporter, transactionID, std::move(m), kNatHoleTimeout);
  // From the successful prepare onwards the listening socket is held here, so each failing exit
  // has to close it.
  if (exchanged.err) {
    (void)p.ListenConn->Close();  // nothing to do if closing fails
    xl->Warnf("nathole exchange info error: %v", exchanged.err);
    return;
  }
  const msg::NatHoleResp& resp = *exchanged.resp;
  xl->Infof(
      "get natHoleRespMsg, sid [%s], protocol [%s], candidate address %s, assisted "
      "address %s, detectBehavior: %s",
      resp.Sid, resp.Protocol, ListText(resp.CandidateAddrs), ListText(resp.AssistedAddrs),
      nathole::DetectBehaviorText(resp.DetectBehavior));
  nathole::MakeHoleResult hole = nathole::MakeHole(ctx_, p.ListenConn, resp, cfg.SecretKey);
  if (hole.err) {
    (void)p.ListenConn->Close();  // nothing to do if closing fails
    xl->Warnf("make hole error: %v", hole.err);
    return;
  }
  xl->Infof("establishing nat hole connection successful, sid [%s], remoteAddr [%s]", resp.Sid,
            hole.raddr.String());
  // The hole may have been made on another socket, which leaves the prepared one unneeded; when
  // they are the same it carries the tunnel and must stay open.
  if (hole.conn != p.ListenConn) (void)p.ListenConn->Close();  // nothing to do if closing fails
  if (base::Error err = session_->Init(hole.conn, hole.raddr)) {
    (void)hole.conn->Close();  // nothing to do if closing fails
    xl->Warnf("init tunnel session error: %v", err);
  }
}

void XTCPVisitor::keepTunnelOpenWorker() {
  const auto& xl = base_->xl();
  int64_t seconds = cfg_->MinRetryInterval;
  if (seconds <= 0) {
    xl->Warnf("minRetryInterval %d is not positive, checking the tunnel every 90 seconds", seconds);
    seconds = 90;
  }
  base::Ticker ticker = base::NewTicker(std::chrono::seconds(seconds), clock_);
  struct StopTicker {
    base::Ticker& t;
    ~StopTicker() { t.Stop(); }
  } stop{ticker};
  // Asks for the first tunnel right away instead of after a full interval; this send waits until
  // it is taken or the visitor closes.
  if (base::Select(base::SendCase(startTunnelCh_, Empty{}), base::DoneCase(ctx_.Done())) == 1) {
    return;
  }
  for (;;) {
    if (base::Select(base::DoneCase(ctx_.Done()), base::RecvCase(ticker.C())) == 0) return;
    xl->Debugf("keepTunnelOpenWorker try to check tunnel...");
    // The check is also the repair: on failure this call has already requested a new hole.
    base::ConnResult r = getTunnelConn(ctx_);
    if (r.err) {
      xl->Warnf("keepTunnelOpenWorker get tunnel connection error: %v", r.err);
      // Delays the next check on top of the ticker once failures outrun the hourly budget.
      if (!retryLimiter_->Wait(ctx_)) return;
      continue;
    }
    // The stream was opened only to prove that the tunnel works; closing it leaves the session in
    // place for users.
    xl->Debugf("keepTunnelOpenWorker check success");
    (void)r.conn->Close();  // nothing to do if closing fails
  }
}

}  // namespace qev::client::visitor
