// Socket addresses in the system's form, the same on every platform (internal to base; the
// functions are in net_sockaddr.cpp). The platform's socket core headers build on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/socket_api.h"

namespace qev::base::net_internal {

// A socket address in the system's form.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// AF_INET for an IPv4 (or empty) IP, AF_INET6 otherwise.
int FamilyOf(const IP& ip);
// `ep` as an address for a socket of `family`: IPv4 on an AF_INET6 socket becomes IPv4-mapped,
// an empty IP the unspecified address. Fails for IPv6 on AF_INET and for an unknown zone.
std::optional<SockAddr> ToSockAddr(const IPPort& ep, int family);
IPPort FromSockAddr(const SockAddr& sa);
// A path as an AF_UNIX address; fails when it is too long.
std::optional<SockAddr> UnixSockAddr(std::string_view path);
// An address read back from a socket as a `network` address (a Unix socket's path, else
// "ip:port").
Addr AddrOf(const SockAddr& sa, const std::string& network);

}  // namespace qev::base::net_internal
