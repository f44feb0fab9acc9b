/*
 * Turns an address text into a "host:port" server and installs a resolver for it as the
 * process-wide lookup hook. The server's own name is looked up before the hook is replaced.
 */
#include "pkg/util/net/dns.h"

#include "base/addr.h"
#include "base/net.h"
#include "base/strings.h"
#include "platform/dns/dns.h"

namespace qev::util::net {

std::string dnsServerAddress(std::string_view address) {
  // Tried first, so "[2001:db8::53]:5353" stays whole; a colon in a text that does not split then
  // means a bare IPv6 address.
  if (!base::SplitHostPort(address).err) return std::string(address);
  if (address.find(':') != std::string_view::npos) return base::Concat({"[", address, "]:53"});
  return base::Concat({address, ":53"});
}

void SetDefaultDNSAddress(std::string_view address) {
  std::string server = dnsServerAddress(address);
  base::HostPort hp = base::SplitHostPort(server);
  if (!base::ParseIP(hp.host)) {
    // A server given by name: its address comes from the resolver in force until now.
    base::ResolveResult r = base::ResolveHost(base::Background(), hp.host);
    // If the lookup fails, the name itself goes to the resolver.
    if (!r.err) server = base::JoinHostPort(r.ips.front().String(), hp.port);
  }
  auto resolver = std::make_shared<const platform::dns::Resolver>(server);
  base::SetResolveHostHook([resolver](const base::Context& ctx, std::string_view host) {
    return resolver->LookupHost(ctx, host);
  });
}

}  // namespace qev::util::net
