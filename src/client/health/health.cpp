/*
 * Checks one service over and over on a single task. Each round of `checkWorker` makes a context
 * with the check time-out, lets `doCheck` dial or send a GET, gives the result to `handleResult`,
 * and then pauses in `waitNext`. The failure count and the state need no lock because that one
 * task alone touches them. The pause begins after a check has been handled, so two checks start
 * one interval plus the length of a check apart.
 */
#include "client/health/health.h"

#include <chrono>

#include "base/format.h"
#include "base/net.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "pkg/util/xlog/xlog.h"

namespace qev::client::health {
namespace {

using namespace std::chrono_literals;

// Zero and negative both count as unset: 5 gives 5 s, while 0 and -4 give the fallback.
base::Duration SecondsOr(int64_t seconds, base::Duration fallback) {
  return seconds > 0 ? base::Duration(std::chrono::seconds(seconds)) : fallback;
}

std::string CheckURL(const config::v1::HealthCheckConfig& cfg, const std::string& addr) {
  if (cfg.Type != "http" || cfg.Path.empty()) return {};
  std::string url = "http://" + addr;
  if (cfg.Path.front() != '/') url += '/';
  return url + cfg.Path;
}

// The configured headers by canonical name, a later one replacing an earlier one in place.
HeaderList CanonicalHeaders(const std::vector<config::v1::HTTPHeader>& headers) {
  HeaderList out;
  for (const auto& h : headers) {
    std::string name = CanonicalHeaderKey(h.Name);
    // A linear search keeps the order of first appearance: a=1, b=2, A=3 becomes A=3, B=2.
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (same != out.end()) {
      same->second = h.Value;
    } else {
      out.emplace_back(std::move(name), h.Value);
    }
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any other character, digits included, ends the start of a word: "1ab" stays "1ab".
    upper = c == '-';
  }
  return out;
}

// `addr_` is declared before `url_`, so `CheckURL` reads the member after `addr` has been moved
// into it; swapping the declarations would break this.
Monitor::Monitor(Passkey, const base::Context& ctx, std::string addr, StatusFn normal,
                 StatusFn failed, const config::v1::HealthCheckConfig& cfg, base::Clock* clock)
    : checkType_(cfg.Type),
      interval_(SecondsOr(cfg.IntervalSeconds, 10s)),
      timeout_(SecondsOr(cfg.TimeoutSeconds, 3s)),
      maxFailedTimes_(cfg.MaxFailed > 0 ? static_cast<uint64_t>(cfg.MaxFailed) : 1),
      addr_(std::move(addr)),
      url_(CheckURL(cfg, addr_)),
      header_(CanonicalHeaders(cfg.HTTPHeaders)),
      statusNormalFn_(std::move(normal)),
      statusFailedFn_(std::move(failed)),
      clock_(clock) {
  // A context of its own lets `Stop` end this monitor alone, while the end of the caller's context
  // still reaches it.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  timerFactory_ = [clock](base::Duration d) {
    base::Timer t = base::NewTimer(d, clock);
    return PauseTimer{t.C(), [t]() mutable { t.Stop(); }};
  };
}

// `Start` calls `shared_from_this`, so the monitor must belong to a shared_ptr from the beginning.
std::shared_ptr<Monitor> NewMonitor(const base::Context& ctx, std::string addr, StatusFn normal,
                                    StatusFn failed, const config::v1::HealthCheckConfig& cfg,
                                    base::Clock* clock) {
  return std::make_shared<Monitor>(Monitor::Passkey{}, ctx, std::move(addr), std::move(normal),
                                   std::move(failed), cfg, clock);
}

base::Error Monitor::Start() {
  base::Error err;
  // A second call does nothing and returns no error, even when the first one failed.
  started_.Do([this, &err] {
    task_->Add(1);  // a refused start tells the group Done itself
    base::TaskResult started =
        base::TryGo([self = shared_from_this()] { self->checkWorker(); },
                    base::TaskOptions{.small = true, .group = task_, .purpose = "health check"});
    if (started.err) {
      err = started.err;
      // No worker will run to close the signal, so it is closed here for those who wait on it.
      doneCh_.Close();
    }
  });
  return err;
}

void Monitor::checkWorker() {
  struct CloseDone {
    base::DoneSignal done;
    ~CloseDone() { done.Close(); }
  } closeDone{doneCh_};
  while (!ctx_.Err()) {
    auto [checkCtx, release] = base::WithTimeout(ctx_, timeout_, clock_);
    base::Error err = doCheck(checkCtx);
    release();
    if (ctx_.Err()) return;  // stopped meanwhile: the result no longer counts
    handleResult(err);
    if (!waitNext()) return;
  }
}

bool Monitor::waitNext() {
  PauseTimer timer = timerFactory_(interval_);
  if (base::Select(base::RecvCase(timer.c), base::DoneCase(ctx_.Done())) == 1) {
    timer.stop();
    return false;
  }
  timer.stop();
  // The timer and the end of the context can be ready together; this second look lets the end win.
  return !ctx_.Err();
}

void Monitor::handleResult(const base::Error& err) {
  auto xl = util::xlog::FromContextSafe(ctx_);
  if (err) {
    xl->Warnf("do one health check failed: %v", err);
    failedTimes_++;
    // With a limit of 3, the first two failures after a success just count, the third flips the
    // state, and a fourth finds `statusOK_` already false. Without a callback the state does not
    // change.
    if (statusOK_ && failedTimes_ >= maxFailedTimes_ && statusFailedFn_) {
      xl->Warnf("health check status change to failed");
      statusOK_ = false;
      statusFailedFn_();
    }
    return;
  }
  xl->Tracef("do one health check success");
  failedTimes_ = 0;
  if (!statusOK_ && statusNormalFn_) {
    xl->Infof("health check status change to success");
    statusOK_ = true;
    statusNormalFn_();
  }
}

base::Error Monitor::doCheck(const base::Context& ctx) const {
  if (checkType_ == "tcp") return doTCPCheck(ctx);
  if (checkType_ == "http") return doHTTPCheck(ctx);
  return kErrHealthCheckType;
}

base::Error Monitor::doTCPCheck(const base::Context&) const {
  // An empty address passes without a dial.
  if (addr_.empty()) return {};
  // The socket layer reads a context's deadline as wall-clock time, so the dial gets the
  // time-out itself and the monitor's context (which Stop ends) rather than the check context,
  // whose deadline may be on another clock.
  base::ConnResult r = base::DialTCP(addr_, base::DialOptions{.timeout = timeout_, .ctx = ctx_});
  if (r.err) return r.err;
  (void)r.conn->Close();  // nothing to do if closing fails
  return {};
}

base::Error Monitor::doHTTPCheck(const base::Context& ctx) const {
  GetResult r = HTTPGet(ctx, url_, header_);
  if (r.err) return r.err;
  // Integer division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and fails.
  if (r.status / 100 != 2) {
    return base::Errorf("do http health check, StatusCode is [%d] not 2xx", r.status);
  }
  return {};
}

}  // namespace qev::client::health
