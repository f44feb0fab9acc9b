// Health monitor of a proxy's local service: checks an address ("tcp") or a URL ("http") on a
// fixed interval, counts consecutive failures, and calls one of two callbacks when the service's
// state changes, so that the proxy's owner can withdraw the proxy or register it again.
//
// The service counts as failed at start. The first successful check calls the normal callback;
// after that, `maxFailedTimes` consecutive failures call the failed callback once, and the next
// success the normal callback again. Failures before the first success call nothing.
//
// `Start` runs the check task (an error when it cannot start: the monitor then never checks, and
// its `Done` is closed); `Stop` cancels the monitor's context, which cuts a check in
// progress short (its result is dropped, no callback runs) and ends the task; `Done` is closed
// when the task has ended, and `Wait` returns once the task has also let go of the monitor. A
// stopped monitor is not started again. The task holds the monitor alive until it ends; the
// callbacks run on it, one at a time, and must not call `Stop` and then wait for `Done`.
//
// Time (the check time-out and, unless a timer factory is set, the pause between checks) comes
// from the clock given to NewMonitor, the real clock by default. Lines are logged through the
// prefix logger of the monitor's context. `Start`, `Stop` and `Done` are safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/time.h"
#include "client/health/httpget.h"
#include "pkg/config/v1/proxy.h"

namespace qev::client::health {

inline const base::Error kErrHealthCheckType = base::NewError("error health check type");

// A header name in canonical form: each hyphen-separated word with its first letter in upper
// case and the rest in lower case ("x-my-hdr" -> "X-My-Hdr").
std::string CanonicalHeaderKey(std::string_view name);

using StatusFn = std::function<void()>;

// A timer for the pause between checks: the signal it fires on and the function that stops it.
struct PauseTimer {
  base::Chan<base::Time> c;
  std::function<void()> stop;
};
using TimerFactory = std::function<PauseTimer(base::Duration)>;

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  struct Passkey {};
  Monitor(Passkey, const base::Context& ctx, std::string addr, StatusFn normal, StatusFn failed,
          const config::v1::HealthCheckConfig& cfg, base::Clock* clock);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Replaces the source of the pause timers; before Start only.
  void SetTimerFactory(TimerFactory factory) { timerFactory_ = std::move(factory); }

  base::Error Start();
  void Stop() { cancel_(); }
  base::DoneSignal Done() const { return doneCh_; }
  // Waits until the check task has ended (at once when the monitor was not started).
  void Wait() { task_->Wait(); }

  const std::string& checkType() const { return checkType_; }
  base::Duration interval() const { return interval_; }
  base::Duration timeout() const { return timeout_; }
  uint64_t maxFailedTimes() const { return maxFailedTimes_; }
  const std::string& url() const { return url_; }
  const HeaderList& header() const { return header_; }

 private:
  void checkWorker();
  base::Error doCheck(const base::Context& ctx) const;
  base::Error doTCPCheck(const base::Context& ctx) const;
  base::Error doHTTPCheck(const base::Context& ctx) const;
  void handleResult(const base::Error& err);
  // Waits for the next check; false when the monitor's context ended first.
  bool waitNext();

  const std::string checkType_;
  const base::Duration interval_;
  const base::Duration timeout_;
  const uint64_t maxFailedTimes_;
  const std::string addr_;
  std::string url_;           // "http" checks only
  HeaderList header_;         // canonical names, one entry per name
  uint64_t failedTimes_ = 0;  // check task only
  bool statusOK_ = false;     // check task only
  StatusFn statusNormalFn_;
  StatusFn statusFailedFn_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::DoneSignal doneCh_;
  base::Clock* clock_;
  TimerFactory timerFactory_;
  base::Once started_;
  const std::shared_ptr<base::WaitGroup> task_ = std::make_shared<base::WaitGroup>();
};

// A monitor of the service at `addr` (host and port) as `cfg` says; it starts nothing.
// `ctx` carries the prefix logger; `clock` may be nullptr for the real clock and must outlive
// the monitor.
std::shared_ptr<Monitor> NewMonitor(const base::Context& ctx, std::string addr, StatusFn normal,
                                    StatusFn failed, const config::v1::HealthCheckConfig& cfg,
                                    base::Clock* clock = nullptr);

}  // namespace qev::client::health
