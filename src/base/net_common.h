// Address parsing, dial planning and name resolution shared by the socket layers of every
// platform (internal to base).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace qev::base::net_internal {

// "host:port" taken apart: the host without brackets and zone, the zone, the port number.
struct [[nodiscard]] ParsedAddress {
  std::string host;
  std::string zone;
  int port = 0;
  Error err;  // an AddrError
};
ParsedAddress ParseAddress(std::string_view address);

// The first IPv4 address of a non-empty list, else its first address.
IP PreferIPv4(const std::vector<IP>& ips);

// The endpoint of an IP literal host; nullopt when the host is a name.
std::optional<IPPort> LiteralEndpoint(const ParsedAddress& a);

// The end of the dial: the earlier of now + options.timeout and the context's deadline.
Time DialDeadline(const DialOptions& options);

// The deadline of one of `remaining` addresses still to try: an even share of the time left,
// but at least two seconds where the time left allows, so a host with many addresses does not
// leave each a uselessly short connect.
Time PartialDeadline(Time now, Time deadline, size_t remaining);

struct [[nodiscard]] Targets {
  std::vector<IPPort> endpoints;
  Error err;
};
// The endpoints a dial of `a` tries in turn: loopback for an empty host, the literal, or the
// host's addresses; only those of the local address's family when one is given.
Targets DialTargets(const ParsedAddress& a, const DialOptions& options);

// A dial that ran out of time, by its own time-out or its context's deadline: "i/o timeout",
// matchable as kErrTimeout and as the context's kErrDeadlineExceeded alike.
Error DialTimeoutCause();
// The error of a dial ended by its context.
Error ContextEndedCause(const Context& ctx);

// What the system says while the path to a peer is down (no route to the host, the network
// unreachable): what a link that is out says, which another address or a later attempt may not
// meet.
bool FindsThePathDown(const Error& err);

struct [[nodiscard]] DialPlan {
  std::vector<IPPort> endpoints;
  Error err;  // as DialTCP reports it
};
// The endpoints of a TCP dial of "host:port" (DialTargets), a name looked up once within the
// dial's deadline.
DialPlan PlanTCPDial(std::string_view address, const DialOptions& options);
// Connects to each of `endpoints` in turn until one answers, as DialTCP does; a failure is that
// of the first address whose path was not down, else of the first.
ConnResult DialTCPEndpoints(const std::vector<IPPort>& endpoints, const DialOptions& options);

// "temporary failure in name resolution": the resolver could not answer now.
const Error& ErrTemporaryFailure();

// The system resolver (each platform has its own): the addresses of a host name, or the cause.
ResolveResult SystemResolve(std::string_view host);

}  // namespace qev::base::net_internal
