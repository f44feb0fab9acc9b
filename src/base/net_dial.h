// The platform's socket layer under the portable dial and listen code (internal to base):
// connecting and listening stream sockets, UDP socket set-up, and the causes that differ by
// platform. Each platform implements it in its *_posix.cpp or *_win.cpp files.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/net_common.h"
#ifdef _WIN32
#include "base/net_socket_win.h"
#else
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/net_socket_posix.h"
#endif

namespace qev::base::net_internal {

struct ConnectRequest {
  SockAddr remote;
  std::optional<SockAddr> local;
  std::string network;  // "tcp" or "unix"
  Addr remote_addr;     // reported when the peer's address cannot be read back
  const DialOptions* options = nullptr;
  Time deadline{};  // of this attempt; Time{} for none
};

// The system's handle of a socket, and the code of the last failed socket call of this thread.
#ifdef _WIN32
using NativeSocket = SOCKET;
inline NativeSocket NativeOf(const Socket& sock) {
  return sock.handle();
}
inline int LastSocketError() {
  return ::WSAGetLastError();
}
#else
using NativeSocket = int;
inline NativeSocket NativeOf(const Socket& sock) {
  return sock.fd();
}
inline int LastSocketError() {
  return errno;
}
#endif

// Connects `sock`, waiting until the deadline or the end of the options' context. The errors
// are causes: a SyscallError of connect, kErrTimeout, or kErrOperationCanceled.
Error WaitConnected(Socket& sock, const ConnectRequest& req);
// The waiting part of WaitConnected, the same on every platform: `wait` waits for the connect in
// progress on `sock` until the socket's write deadline, which is the request's and is moved into
// the past when the options' context ends. Its error as a dial reports it (the context's end,
// or a dial time-out for kErrTimeout).
Error AwaitConnect(Socket& sock, const ConnectRequest& req, const std::function<Error()>& wait);

// A connected stream socket (TCP options applied for IP sockets); errors are causes.
ConnResult ConnectStream(const ConnectRequest& req);
// DialTCPEndpoints with `connect` in place of ConnectStream for each address.
ConnResult DialTCPEndpointsThrough(const std::vector<IPPort>& endpoints, const DialOptions& options,
                                   const std::function<ConnResult(const ConnectRequest&)>& connect);
// The options of a TCP socket that dials: no-delay, keep-alive and the unsent limit where the
// platform has one.
Error SetStreamOptions(NativeSocket s, const DialOptions& options);
// The platform's parts of those: keep-alive on, with probes after `secs` seconds of silence and
// every `secs` seconds after that; and a bound of `bytes` on what the system holds unsent, a
// tuning that is left out where the platform cannot set it.
Error EnableKeepAlive(NativeSocket s, int secs);
void SetUnsentLimit(NativeSocket s, int bytes);

// A listening stream socket bound to `addr`; a Unix listener removes `unlink_path` on Close.
ListenResult ListenStream(const SockAddr& addr, const std::string& network,
                          const std::string& unlink_path);
// The platform's options of a stream socket of `family` that will listen, before it binds.
Error SetListenOptions(NativeSocket s, int family);
// The listener of the bound, listening socket `sock` of `family`, with its address `bound`.
ListenerPtr NewStreamListener(std::unique_ptr<Socket> sock, int family, const std::string& network,
                              Addr bound, const std::string& unlink_path);

struct [[nodiscard]] AcceptedSocket {
  NativeSocket s{};
  Error err;  // a cause; `s` is set only without one
};
// Waits for the next connection of the listening socket `sock` of `family` (within its read
// deadline, ended by Close; `sock` needs a live Use) and takes it, non-blocking and not inherited
// by programs started. A connection that was reset before it was taken is skipped: it is no
// reason to stop listening.
AcceptedSocket AcceptNext(Socket& sock, int family);
// Removes the socket file a Unix listener made, as it closes; a failure leaves the file.
void RemoveSocketFile(const std::string& path);

struct [[nodiscard]] ListenAddr {
  IPPort endpoint;
  int family = 0;  // AF_INET or AF_INET6
  Error err;
};
// Where to bind for a listen on "host:port": no host or "::" gives an IPv6 socket that takes
// IPv4 too; a name gives its first IPv4 address (or first address).
ListenAddr ResolveListenAddr(std::string_view address);
// "invalid argument" and "address family not supported" as this platform's causes.
Error ErrInvalidArgument();
Error ErrAddressFamily();

// A UDP socket of `family`, bound to `local` when given and connected to `remote` when given;
// errors are causes.
UDPConnResult OpenUDP(int family, const std::optional<IPPort>& local,
                      const std::optional<IPPort>& remote);
// Keeps the errors that datagrams to one peer caused (ICMP reports) from failing the reads of a
// UDP socket without a peer of its own, where the platform would report them there.
void IgnorePeerErrors(NativeSocket s);

// The distinct IPv4 and IPv6 addresses of the system resolver's list (addrinfo, or ADDRINFOW on
// Windows) in its order; kErrNoSuchHost when it holds none.
template <typename AddrInfo>
ResolveResult CollectAddresses(const AddrInfo* list) {
  ResolveResult out;
  for (const AddrInfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr sa;
    size_t len = std::min<size_t>(ai->ai_addrlen, sizeof sa.storage);
    std::memcpy(&sa.storage, ai->ai_addr, len);
    sa.len = static_cast<decltype(sa.len)>(len);
    IP ip = FromSockAddr(sa).ip;
    if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
  }
  if (out.ips.empty()) out.err = kErrNoSuchHost;
  return out;
}

// Whether a listen on every address that failed with `err` should be tried again on IPv4 alone
// (the host has no IPv6).
bool RetryListenOnIPv4(const ListenAddr& la, const Error& err);

}  // namespace qev::base::net_internal
