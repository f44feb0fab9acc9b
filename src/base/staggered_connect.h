// Staggered connects: while an attempt to connect still waits for its answer, a fresh one starts
// every `interval`, and the first to connect wins.
//
// A connect begun while the path was down waits for the system's next retransmission of its
// opening packet, which backs off (TCP: 1, 3 and 7 s after the first), so after an outage the
// connection could be made seconds after the path is back. A fresh attempt every `interval`
// is answered within a round trip of the path's return instead. Every attempt runs against the
// dial's one deadline, so a dial takes no longer than before, and a path that answers within
// `interval` (any healthy one) sees a single attempt, as before.
//
// `attempt` runs on a task of its own for each attempt, with a context that ends when another
// attempt has won, the deadline has passed or the caller's context has ended; it must return
// promptly then. An attempt that finds the path down (no route to the host, the network
// unreachable: what a link that is out says, as its neighbour resolution fails) ends, and the
// race goes on with a fresh attempt each `interval` until the deadline, whose error is then the
// last of these: so a dial in an outage meets the link's return within an interval, where the
// caller's back-off would decide it otherwise. Any other failure (refused, a name that does not
// resolve, the deadline) ends the dial with its error, as a single connect would. A connection
// that loses the race is closed. The winner or the failure is returned at once: the attempts
// still running are cancelled and waited for by the task owner of the caller's context
// (base/task_owner.h), or here without one. When no task can be started for the first attempt
// it runs on the caller's. `StaggeredConnectOf` does the same for connections of other kinds (a
// QUIC handshake).
#pragma once

#include <functional>
#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/net.h"
#include "base/time.h"

namespace qev::base {

// How long a connect waits before a fresh one starts beside it.
inline constexpr Duration kConnectAttemptInterval = std::chrono::seconds(1);

// A dial makes at most this many attempts; after the last it waits for those still running.
inline constexpr int kMaxConnectAttempts = 10;

using ConnectAttempt = std::function<ConnResult(const Context& ctx)>;

namespace staggered_internal {
struct [[nodiscard]] Outcome {
  std::shared_ptr<void> conn;
  Error err;
};
Outcome Run(const Context& ctx, Time deadline, Duration interval,
            const std::function<Outcome(const Context&)>& attempt,
            std::function<void(const std::shared_ptr<void>&)> close);
}  // namespace staggered_internal

// The same for connections of any kind: `Result` has a shared pointer `conn` and an `err`;
// `close(conn)` ends a connection that lost. `attempt` and `close` are copied: a losing attempt
// may run on after the call has returned, so neither may refer to the caller's locals.
template <typename Result, typename Attempt, typename Close>
Result StaggeredConnectOf(const Context& ctx, Time deadline, Duration interval,
                          const Attempt& attempt, const Close& close) {
  using Conn = typename decltype(Result::conn)::element_type;
  staggered_internal::Outcome o = staggered_internal::Run(
      ctx, deadline, interval,
      [attempt](const Context& c) {
        Result r = attempt(c);
        return staggered_internal::Outcome{std::move(r.conn), std::move(r.err)};
      },
      [close](const std::shared_ptr<void>& c) { close(std::static_pointer_cast<Conn>(c)); });
  return Result{std::static_pointer_cast<Conn>(std::move(o.conn)), std::move(o.err)};
}

// Runs `attempt` as described above until one connects or one fails. `deadline` (zero: none)
// bounds the whole; with no deadline there is a single attempt.
ConnResult StaggeredConnect(const Context& ctx, Time deadline, Duration interval,
                            const ConnectAttempt& attempt);

// DialTCP with staggered attempts: the name is looked up once, within the dial's deadline (a
// lookup that outlasts it ends the dial with "i/o timeout"), and each attempt connects to the
// addresses found, in turn, within what is left of options.timeout (and of options.ctx's
// deadline).
ConnResult DialTCPStaggered(std::string_view address, const DialOptions& options,
                            Duration interval = kConnectAttemptInterval);

}  // namespace qev::base
