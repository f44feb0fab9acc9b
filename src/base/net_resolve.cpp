// Name resolution: the hook that may replace the system resolver, and "host:port" as one
// endpoint.
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/net.h"
#include "base/net_common.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/task_owner.h"

namespace qev::base {
namespace {

base::Mutex hook_mu;
// Null: the system resolver. Callers run a copy of the pointer, so a hook replaced while a
// resolution runs lives until it returns.
std::shared_ptr<const ResolveHostHook> resolve_hook GUARDED_BY(hook_mu);

}  // namespace

namespace {

// Runs `lookup` (which may block past the context's end: the system resolver cannot be
// interrupted) on a task and waits for it or for the end of `ctx`, whose error is then the
// result. A lookup left running is waited for by the context's task owner, or here without one.
ResolveResult LookupWithin(const Context& ctx, std::function<ResolveResult()> lookup) {
  const DoneSignal ended = ctx.Done();
  if (ended == DoneSignal::Never()) return lookup();
  struct Answer {
    Mutex mu;
    ResolveResult result GUARDED_BY(mu);
    DoneSignal ready;
  };
  auto answer = std::make_shared<Answer>();
  auto task = std::make_shared<WaitGroup>();
  task->Add(1);  // a refused start tells it Done itself
  TaskResult started = TryGo(
      [answer, lookup = std::move(lookup)] {
        ResolveResult r = lookup();
        {
          MutexLock lock(answer->mu);
          answer->result = std::move(r);
        }
        answer->ready.Close();
      },
      {.small = true, .group = task, .purpose = "name lookup"});
  if (started.err) return {{}, started.err};
  started.task.Detach();
  if (Select(DoneCase(answer->ready), DoneCase(ended)) == 0) {
    task->Wait();
    MutexLock lock(answer->mu);
    return std::move(answer->result);
  }
  TaskOwnerPtr owner = TaskOwnerOf(ctx);
  if (!owner || owner->Go([task] { task->Wait(); }, "name lookup")) task->Wait();
  return {{}, net_internal::ContextEndedCause(ctx)};
}

}  // namespace

void SetResolveHostHook(ResolveHostHook hook) {
  auto next = hook ? std::make_shared<const ResolveHostHook>(std::move(hook)) : nullptr;
  base::MutexLock lock(hook_mu);
  resolve_hook.swap(next);
}

ResolveResult ResolveHost(const Context& ctx, std::string_view host) {
  if (auto ip = ParseIP(host)) return {{*ip}, {}};
  std::shared_ptr<const ResolveHostHook> hook;
  {
    base::MutexLock lock(hook_mu);
    hook = resolve_hook;
  }
  ResolveResult r = LookupWithin(ctx, [hook, ctx, name = std::string(host)] {
    return hook ? (*hook)(ctx, name) : net_internal::SystemResolve(name);
  });
  if (!r.err && r.ips.empty()) r.err = kErrNoSuchHost;
  if (r.err) {
    r.ips.clear();
    r.err = WrapWithText("lookup " + std::string(host) + ": " + r.err.Text(), r.err);
  }
  return r;
}

namespace {

ResolveAddrResult ResolveAddr(std::string_view address) {
  net_internal::ParsedAddress a = net_internal::ParseAddress(address);
  if (a.err) return {{}, a.err};
  IPPort out{{}, a.port, a.zone};
  if (a.host.empty()) return {out, {}};
  ResolveResult r = ResolveHost(Background(), a.host);
  if (r.err) return {{}, r.err};
  out.ip = net_internal::PreferIPv4(r.ips);
  return {out, {}};
}

}  // namespace

ResolveAddrResult ResolveUDPAddr(std::string_view address) {
  return ResolveAddr(address);
}

ResolveAddrResult ResolveTCPAddr(std::string_view address) {
  return ResolveAddr(address);
}

}  // namespace qev::base
