/*
 * Resolves a host name with c-ares, blocking the calling thread until an answer, a failure or the
 * end of the context. LookupHost sets up a channel and starts the query, Run polls the channel's
 * sockets, and OnResult stores the outcome in a Lookup that both can see. That Lookup lives on
 * LookupHost's stack, so the channel must be destroyed before the function returns.
 */
#include "platform/dns/dns.h"

#include <ares.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/conn.h"
#include "base/format.h"

namespace qev::platform::dns {
namespace {

// The longest poll between looks at the context.
constexpr int kSliceMs = 50;

// Lookups may start on several threads at once, and the library's global set-up must not run twice
// in parallel; the others wait here until the first is through.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// A name that exists but has no address records (ARES_ENODATA) counts as an unknown host too,
// since the caller has nothing to connect to either way.
base::Error StatusError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return base::kErrNoSuchHost;
    case ARES_ETIMEOUT:
      return base::kErrTimeout;
    case ARES_ECONNREFUSED:
      return base::kErrConnRefused;
    default:
      return base::Errorf("dns: %s", std::string(ares_strerror(status)));
  }
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<base::IP> ips;
};

// Takes ownership of `result`, so each way out frees it. Setting `done` even on failure is what
// lets the loop in Run stop.
void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS || result == nullptr) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
    std::optional<base::IP> ip;
    if (n->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      ip = base::IP::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
    } else if (n->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      ip = base::IP::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16});
    }
    // Repeated addresses are dropped, and the first of each keeps its place in the order c-ares
    // gave.
    if (ip && std::find(l->ips.begin(), l->ips.end(), *ip) == l->ips.end()) l->ips.push_back(*ip);
  }
  ares_freeaddrinfo(result);
}

#ifdef _WIN32
using PollFd = WSAPOLLFD;
using PollCount = ULONG;
int PollSockets(PollFd* fds, PollCount n, int ms) {
  return ::WSAPoll(fds, n, ms);
}
#else
using PollFd = pollfd;
using PollCount = nfds_t;
int PollSockets(PollFd* fds, PollCount n, int ms) {
  return ::poll(fds, n, ms);
}
#endif

// Drives the channel's sockets until the lookup is done or the context ends.
void Run(ares_channel channel, const Lookup& l, const base::Context& ctx) {
  // The callback may already have run inside ares_getaddrinfo, for instance for a name in the
  // hosts file; then no poll takes place.
  while (!l.done) {
    if (ctx.Err()) {
      ares_cancel(channel);  // the callback runs with ARES_ECANCELLED
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    PollFd fds[ARES_GETSOCK_MAXNUM];
    PollCount n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      // Slots without interest are skipped, so `fds` is packed and its index may differ from the
      // one in `socks`.
      if (events) fds[n++] = {socks[i], events, 0};
    }
    timeval max{0, kSliceMs * 1000}, tv{};
    // Gives the nearer of the next query time-out and `max`, so no poll outlasts 50 ms and an
    // ended context is noticed soon.
    timeval* wait = ares_timeout(channel, &max, &tv);
    int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    int ready = PollSockets(fds, n, ms);
    if (ready <= 0) {
      // With no socket ready, c-ares still has to be called, or its retries and time-outs would
      // never advance.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    // An error or hang-up is passed as both readable and writable, so that c-ares meets the
    // failure in its own read or write and can move on.
    for (PollCount i = 0; i < n; ++i) {
      ares_socket_t r =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w =
          (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

}  // namespace

base::ResolveResult Resolver::LookupHost(const base::Context& ctx, std::string_view host) const {
  InitLibrary();
  ares_options opts{};
  opts.timeout = 5000;  // milliseconds per attempt
  opts.tries = 2;
  char lookups[] = "fb";  // the hosts file, then the server
  opts.lookups = lookups;
  ares_channel channel = nullptr;
  // c-ares reads just the option fields named in this mask; a new field set above has no effect
  // without its flag.
  int rc =
      ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) return {{}, StatusError(rc)};
  rc = ares_set_servers_ports_csv(channel, server_.c_str());
  if (rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return {{}, base::Errorf("dns: bad server address %q", server_)};
  }
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  std::string name(host);
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnResult, &l);
  Run(channel, l, ctx);
  ares_destroy(channel);  // ends anything still pending (its callback runs first)
  if (l.status == ARES_ECANCELLED || l.status == ARES_EDESTRUCTION) {
    // The context's own error comes first, so a caller can tell a deadline from a cancel.
    return {{}, ctx.Err() ? ctx.Err() : base::kErrOperationCanceled};
  }
  if (l.status != ARES_SUCCESS) return {{}, StatusError(l.status)};
  if (l.ips.empty()) return {{}, base::kErrNoSuchHost};
  return {std::move(l.ips), {}};
}

}  // namespace qev::platform::dns
