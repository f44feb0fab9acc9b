// Name resolution: the hook that may replace the system resolver, and "host:port" as one
// endpoint.
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/net.h"
#include "base/net_common.h"

namespace qev::base {
namespace {

base::Mutex hook_mu;
// Null: the system resolver. Callers run a copy of the pointer, so a hook replaced while a
// resolution runs lives until it returns.
std::shared_ptr<const ResolveHostHook> resolve_hook GUARDED_BY(hook_mu);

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
  ResolveResult r = hook ? (*hook)(ctx, host) : net_internal::SystemResolve(host);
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
