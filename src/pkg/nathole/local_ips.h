// The interface addresses of both platforms' lists as IPs (internal to this folder):
// local_ips_posix.cpp reads getifaddrs, local_ips_win.cpp GetAdaptersAddresses.
#pragma once

#include <optional>

#include "base/addr.h"
#include "base/socket_api.h"

namespace qev::nathole::internal {

// The IP of an interface's address; nothing for a family other than IPv4 and IPv6.
std::optional<base::IP> InterfaceIP(const sockaddr* sa);

}  // namespace qev::nathole::internal
