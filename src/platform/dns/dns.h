// Name resolution that sends every query to one chosen DNS server, over UDP and, when an answer
// is truncated, TCP, whatever servers the system is configured with. The hosts file is read
// first, so names listed there resolve without a query.
//
// A `Resolver` holds only its server address; each lookup runs a query channel of its own, so
// any number of tasks may look up at once. A lookup ends with the context (its error then), or
// after the query time-outs (about 5 s per attempt, two attempts).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net.h"

namespace qev::platform::dns {

class Resolver {
 public:
  // `server` is "ip:port" ("192.0.2.53:53", "[2001:db8::53]:53").
  explicit Resolver(std::string server) : server_(std::move(server)) {}

  // The IPv4 and IPv6 addresses of `host`. Failures are causes for ResolveHost:
  // base::kErrNoSuchHost when the name does not exist, kErrTimeout when the server does not
  // answer, the context's error when it ends first.
  base::ResolveResult LookupHost(const base::Context& ctx, std::string_view host) const;

  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

}  // namespace qev::platform::dns
