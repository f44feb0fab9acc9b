// The xtcp visitor: local users of a peer-to-peer proxy of another tunnel client. It sends its
// public addresses to the relay server, gets the proxy's in reply, punches a hole with it and
// runs a tunnel session over the punched socket (`protocol` "kcp", or QUIC by default); every
// user connection becomes one stream of that tunnel, under the record's encryption and
// compression.
//
// The tunnel is built when the first user needs it (or at start with `keepTunnelOpen`), shared
// by later users, and dropped and built anew when opening a stream fails. Hole-punching attempts
// run one at a time on the start-event task and begin at least 10 s apart; start events offered
// meanwhile are lost. A user who gets no stream within 20 s (or `fallbackTimeoutMs` with
// `fallbackTo`) is closed with "open tunnel timeout" or handed to the fallback visitor.
//
// With `keepTunnelOpen` a check opens a test stream every `minRetryInterval` seconds (a negative
// value counts as the default 90: the check never spins); failed checks take tokens of a bucket
// of `maxRetriesAnHour` that gains one every hour / `maxRetriesAnHour`.
//
// Tasks (counted for `Wait`): the accept loops, the start-event task, the keep-open task; one
// task per user connection, which ends once `Close` has closed that connection. `Close` cancels
// the visitor's context, which ends every wait (the spacing and the limiter included), and
// closes the tunnel. Timers run on the clock given at creation (nullptr: the real clock), which
// must outlive the visitor's tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "client/visitor/visitor.h"
#include "client/visitor/xtcp_session.h"

namespace qev::client::visitor {

// Time limits of a user connection's wait for a stream.
inline constexpr base::Duration kOpenTunnelTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kOpenTunnelRetry = std::chrono::milliseconds(500);
// The least time between the starts of two hole-punching attempts.
inline constexpr base::Duration kTunnelStartSpacing = std::chrono::seconds(10);

class XTCPVisitor final : public Visitor, public std::enable_shared_from_this<XTCPVisitor> {
 public:
  XTCPVisitor(BaseVisitorPtr base, std::shared_ptr<const config::v1::XTCPVisitorConfig> cfg,
              ClientConfigPtr clientCfg, base::Clock* clock = nullptr);

  base::Error AcceptConn(base::ConnPtr conn) override { return base_->AcceptConn(std::move(conn)); }
  void Close() override;
  base::Error Run() override;
  void Wait() override { base_->Wait(); }

  // Serves one local connection; runs on a task of its own.
  void handleConn(base::ConnPtr userConn);
  base::ConnResult openTunnel(const base::Context& ctx);
  base::ConnResult getTunnelConn(const base::Context& ctx);

  // Replaces the hole-punching attempt (tests).
  void setMakeNatHoleForTest(std::function<void()> fn) { makeNatHoleHook_ = std::move(fn); }
  // Replaces the tunnel session chosen by Run (tests; call before Run).
  void setSessionForTest(TunnelSessionPtr s) { session_ = std::move(s); }
  const TunnelSessionPtr& session() const { return session_; }

 private:
  struct Empty {};
  // A token bucket whose waits end with the visitor's context.
  class RetryLimiter {
   public:
    RetryLimiter(int64_t perHour, base::Clock* clock);
    // False when `ctx` ended before a token came.
    bool Wait(const base::Context& ctx);

   private:
    const int64_t perHour_;
    base::Clock* const clock_;
    double tokens_;
    base::Time last_;
  };

  void processTunnelStartEvents();
  void makeNatHole();
  void keepTunnelOpenWorker();
  // Sleeps on the visitor's clock; false once the visitor's context ended.
  bool sleepFor(base::Duration d);

  const BaseVisitorPtr base_;
  const std::shared_ptr<const config::v1::XTCPVisitorConfig> cfg_;
  const ClientConfigPtr clientCfg_;
  base::Clock* const clock_;
  base::Context ctx_;  // set by Run; ends with Close
  base::CancelFunc cancel_ = [] {};
  TunnelSessionPtr session_;
  base::Chan<Empty> startTunnelCh_{0};
  std::unique_ptr<RetryLimiter> retryLimiter_;
  std::function<void()> makeNatHoleHook_;
};

}  // namespace qev::client::visitor
