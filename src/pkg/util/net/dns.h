// The DNS server of the whole process.
//
// `SetDefaultDNSAddress` sends every later name resolution of base::ResolveHost (so of every
// dial) to one server: "192.0.2.53" means 192.0.2.53:53, "2001:db8::53" means
// [2001:db8::53]:53, a text with a port is used as it stands. IP literals and names in the hosts
// file still resolve without a query. A server given by name is resolved once, when it is set.
// Requests made through libcurl resolve on their own and do not follow this setting.
//
// Meant to be called when the client starts, before it dials anything; safe at any time.
#pragma once

#include <string>
#include <string_view>

namespace qev::util::net {

// The server's "host:port" for an address text, as described above.
std::string dnsServerAddress(std::string_view address);

void SetDefaultDNSAddress(std::string_view address);

}  // namespace qev::util::net
