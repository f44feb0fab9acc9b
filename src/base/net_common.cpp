/*
 * Turns a "host:port" string into the endpoints a dial tries, and bounds the time it may spend on
 * them. The address is split first; its host then becomes loopback, a literal's endpoint or the
 * resolver's list, which a local address with an IP narrows to its own family. Other helpers merge
 * the time-out with the context's deadline, divide the time left among the addresses still to try,
 * and build the causes of a dial that ran out of time or was cancelled.
 */
#include "base/net_common.h"

#include <algorithm>

namespace qev::base::net_internal {

const Error& ErrTemporaryFailure() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Error* err = new Error(NewError("temporary failure in name resolution"));
  return *err;
}

Error DialTimeoutCause() {
  return WrapAllWithText(kErrTimeout.Text(), {kErrTimeout, kErrDeadlineExceeded});
}

Error ContextEndedCause(const Context& ctx) {
  Error err = ctx.Err();
  if (IsTimeout(err)) return DialTimeoutCause();
  return WrapAllWithText(kErrOperationCanceled.Text(), {kErrOperationCanceled, err});
}

Time PartialDeadline(Time now, Time deadline, size_t remaining) {
  if (IsZero(deadline)) return deadline;
  Duration left = deadline - now;
  if (left <= Duration::zero()) return deadline;
  // `remaining` is the divisor and must not be zero. With 12 s left and 3 addresses the share is 4
  // s; with 3 s left it would be 1 s and is raised to 2 s; with 1 s left it is that whole second,
  // never past the deadline.
  Duration share = left / static_cast<int64_t>(remaining);
  constexpr Duration kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

std::optional<IPPort> LiteralEndpoint(const ParsedAddress& a) {
  auto ip = ParseIP(a.host);
  if (!ip) return std::nullopt;
  return IPPort{*ip, a.port, a.zone};
}

Targets DialTargets(const ParsedAddress& a, const DialOptions& options) {
  Targets out;
  if (a.host.empty()) {
    out.endpoints.push_back({IP::V4Loopback(), a.port, {}});
  } else if (auto ep = LiteralEndpoint(a)) {
    out.endpoints.push_back(*ep);
  } else {
    ResolveResult r = ResolveHost(options.ctx, a.host);
    if (r.err) return {{}, r.err};
    for (const IP& ip : r.ips) out.endpoints.push_back({ip, a.port, {}});
  }
  if (options.local_addr && !options.local_addr->ip.empty()) {
    // IPv4 (or no IP) against IPv6, as the socket families go.
    auto v4 = [](const IP& ip) { return ip.empty() || ip.IsV4(); };
    bool local_v4 = v4(options.local_addr->ip);
    std::erase_if(out.endpoints, [&](const IPPort& ep) { return v4(ep.ip) != local_v4; });
    if (out.endpoints.empty()) {
      out.err = MakeError<AddrError>("no suitable address found", a.host);
    }
  }
  return out;
}

Time DialDeadline(const DialOptions& options) {
  Time deadline{};
  if (options.timeout > Duration::zero()) deadline = Now() + options.timeout;
  Time ctx_deadline = options.ctx.Deadline();
  // A zero Time means no deadline, so it must not win the comparison as the earliest.
  if (!IsZero(ctx_deadline) && (IsZero(deadline) || ctx_deadline < deadline)) {
    deadline = ctx_deadline;
  }
  return deadline;
}

ParsedAddress ParseAddress(std::string_view address) {
  HostPort hp = SplitHostPort(address);
  if (hp.err) return {{}, {}, 0, hp.err};
  PortResult port = ParsePort(hp.port);
  if (port.err) return {{}, {}, 0, port.err};
  ParsedAddress out{std::move(hp.host), {}, port.port, {}};
  // "fe80::1%eth0" gives zone "eth0" and host "fe80::1"; the zone is copied before the host is
  // cut.
  if (size_t pct = out.host.find('%'); pct != std::string::npos) {
    out.zone = out.host.substr(pct + 1);
    out.host.resize(pct);
  }
  return out;
}

IP PreferIPv4(const std::vector<IP>& ips) {
  auto v4 = std::find_if(ips.begin(), ips.end(), [](const IP& ip) { return ip.IsV4(); });
  return v4 != ips.end() ? *v4 : ips.front();
}

}  // namespace qev::base::net_internal
