#include "base/staggered_connect.h"

#include <condition_variable>
#include <memory>

#include "base/mutex.h"
#include "base/net_common.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/task_owner.h"
#include "base/thread_annotations.h"

namespace qev::base {
namespace {

using net_internal::FindsThePathDown;
using staggered_internal::Outcome;

// What the attempts of one dial share with it.
struct Race {
  explicit Race(std::function<void(const std::shared_ptr<void>&)> close)
      : close(std::move(close)) {}

  const std::function<void(const std::shared_ptr<void>&)> close;
  Mutex mu;
  std::condition_variable changed;
  int running GUARDED_BY(mu) = 0;
  std::shared_ptr<void> winner GUARDED_BY(mu);
  Error failure GUARDED_BY(mu);    // of the first attempt that failed
  Error path_down GUARDED_BY(mu);  // of the last attempt that found the path down

  bool Decided() const REQUIRES(mu) { return winner || failure; }

  // Takes an attempt's result: the first connection wins, a later one is closed.
  void Finish(Outcome r) EXCLUDES(mu) {
    std::shared_ptr<void> lost;
    {
      MutexLock lock(mu);
      --running;
      if (r.conn && !Decided()) {
        winner = std::move(r.conn);
      } else if (r.conn) {
        lost = std::move(r.conn);
      } else if (!Decided() && FindsThePathDown(r.err)) {
        path_down = r.err;
      } else if (!Decided()) {
        failure = r.err ? r.err : NewError("connect failed");
      }
    }
    if (lost) close(lost);
    changed.notify_all();
  }
};

}  // namespace

namespace staggered_internal {

Outcome Run(const Context& ctx, Time deadline, Duration interval,
            const std::function<Outcome(const Context&)>& attempt,
            std::function<void(const std::shared_ptr<void>&)> close) {
  if (IsZero(deadline) || interval <= Duration::zero()) return attempt(ctx);
  auto [attempts_ctx, cancel] = WithDeadline(ctx, deadline);
  auto race = std::make_shared<Race>(std::move(close));
  auto tasks = std::make_shared<WaitGroup>();  // told once each attempt's task has ended
  auto start = [&, attempts_ctx = attempts_ctx]() {
    {
      MutexLock lock(race->mu);
      ++race->running;
    }
    tasks->Add(1);
    TaskResult t = TryGo([race, attempt, attempts_ctx] { race->Finish(attempt(attempts_ctx)); },
                         {.small = true, .group = tasks, .purpose = "connect attempt"});
    if (!t.err) return true;
    MutexLock lock(race->mu);
    --race->running;
    return false;
  };
  auto settled = [&race]() REQUIRES(race->mu) { return race->Decided() || race->running == 0; };

  if (!start()) {
    cancel();
    return attempt(ctx);
  }
  int started = 1;
  for (Time next = Now() + interval;; next = Now() + interval) {
    bool idle = false;  // every attempt so far has found the path down
    {
      MutexLock lock(race->mu);
      if (started >= kMaxConnectAttempts || next >= deadline) {
        // The attempts end by themselves at the deadline or with the caller's context.
        race->changed.wait(lock.Native(), settled);
        break;
      }
      if (race->changed.wait_until(lock.Native(), next, settled)) {
        if (race->Decided()) break;
        idle = true;
      }
    }
    // With nothing running only the context can end the dial early: an attempt started after it
    // has ended fails at once with its error.
    if (idle) (void)attempts_ctx.Done().WaitFor(next - Now());
    if (start()) ++started;
  }
  cancel();  // the attempts still waiting end now
  // The result is the caller's at once; the owner waits for the losers as they end.
  TaskOwnerPtr owner = TaskOwnerOf(ctx);
  if (!owner || owner->Go([tasks] { tasks->Wait(); }, "lost connect attempts")) tasks->Wait();
  MutexLock lock(race->mu);
  if (race->winner) return {std::move(race->winner), {}};
  if (race->failure) return {nullptr, race->failure};
  return {nullptr, race->path_down ? race->path_down : NewError("connect failed")};
}

}  // namespace staggered_internal

ConnResult StaggeredConnect(const Context& ctx, Time deadline, Duration interval,
                            const ConnectAttempt& attempt) {
  return StaggeredConnectOf<ConnResult>(ctx, deadline, interval, attempt, [](const ConnPtr& c) {
    (void)c->Close();  // nothing to do if closing fails
  });
}

ConnResult DialTCPStaggered(std::string_view address, const DialOptions& options,
                            Duration interval) {
  const Time deadline = net_internal::DialDeadline(options);
  net_internal::DialPlan plan = net_internal::PlanTCPDial(address, options);
  if (plan.err) return {nullptr, plan.err};
  return StaggeredConnect(options.ctx, deadline, interval,
                          [endpoints = std::move(plan.endpoints), options](const Context& ctx) {
                            DialOptions own = options;
                            own.ctx = ctx;  // carries the deadline and the end of the race
                            own.timeout = Duration::zero();
                            return net_internal::DialTCPEndpoints(endpoints, own);
                          });
}

}  // namespace qev::base
