// Sockets: TCP dial and listen, UDP sockets, Unix stream sockets, and host name resolution.
//
// Every connection here is a `Conn` with the contract of conn.h: deadlines on the real clock,
// `Close` from any thread waking every blocked call, one reader and one writer at a time. Errors
// are `OpError`s ("read tcp 127.0.0.1:5000->127.0.0.1:80: connection reset by peer") whose
// causes are the sentinels of conn.h, with the same texts on every platform; end of stream is
// `kEOF` itself. TCP connections have TCP_NODELAY on unless the dial asks otherwise (accepted
// ones always).
//
// Host names are resolved through `ResolveHost`, which a process may redirect once at start with
// `SetResolveHostHook` (for example to send every query to one DNS server).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/duration.h"

namespace qev::base {

struct DialOptions {
  // Time allowed for the connect, name resolution included; zero means no limit of its own.
  Duration timeout{};
  // Local endpoint to bind before connecting (port 0: any port); only targets of its family
  // are tried.
  std::optional<IPPort> local_addr;
  // TCP keep-alive: the probe period when positive; zero leaves keep-alive on with the default
  // period of 15 s; negative switches it off.
  Duration keep_alive{};
  bool no_delay = true;
  // TCP: when positive, the most bytes the kernel keeps queued and not yet sent, so that what a
  // writer has in hand waits in its own queue, where it can still be ordered, rather than behind
  // megabytes in the socket (TCP_NOTSENT_LOWAT on Linux; best effort: a kernel without it keeps
  // its default). Windows has no such bound: its send buffer, which it sizes by itself to about
  // one round trip of data (the ideal send backlog) unless SO_SNDBUF is set, is left as it is;
  // there the send probe (below) counts what waits unsent, so that a writer holding to a bound
  // on what the connection holds (yamux/bulk_bound.h) keeps its bulk out of that buffer.
  int unsent_limit = 0;
  // Ends the dial early when it ends (cancel or deadline).
  Context ctx = Background();
};

// Connects to "host:port" over TCP, trying each address of the host in turn until one answers.
ConnResult DialTCP(std::string_view address, const DialOptions& options = {});

// What the sending side of a TCP connection holds, from the system's own statistics. A field
// the platform does not report is 0.
struct TCPSendStats {
  uint64_t unsent = 0;         // bytes written and not yet sent
  uint64_t in_flight = 0;      // bytes sent and not yet acknowledged
  uint64_t delivery_rate = 0;  // bytes per second lately acknowledged by the peer
  Duration min_rtt{};          // the least round trip seen on the connection
  Duration rtt{};              // the smoothed round trip of late
};

// Reads a TCP connection's send statistics. Holds no reference that keeps the connection open
// or alive. Sample may be called from any task, one at a time.
class TCPSendProbe {
 public:
  virtual ~TCPSendProbe() = default;
  // The statistics now; nullopt once the connection is closed or gone, or where the platform
  // reports none.
  virtual std::optional<TCPSendStats> Sample() = 0;
};
using TCPSendProbePtr = std::shared_ptr<TCPSendProbe>;

// The probe of a connection made by DialTCP or accepted by a TCP listener; nullptr for any other
// connection (a TLS or proxy layer over it is another connection: probe the one under it).
TCPSendProbePtr NewTCPSendProbe(const ConnPtr& conn);

struct [[nodiscard]] ListenResult {
  ListenerPtr listener;
  Error err;
};

// Listens on "host:port" (an empty host: every local address, IPv6 and IPv4; port 0: a free
// port, see `Addr()`).
ListenResult ListenTCP(std::string_view address);

// Unix stream sockets at a file system path. The listener removes its socket file on Close.
ConnResult DialUnix(std::string_view path, const DialOptions& options = {});
ListenResult ListenUnix(std::string_view path);

// A UDP socket. Bound by ListenUDP, or connected to one peer by DialUDP, in which case Read and
// Write exchange datagrams with that peer. One datagram per call: a Read or ReadFrom with a
// buffer shorter than the datagram returns the part that fits and drops the rest.
class UDPConn : public Conn {
 public:
  struct [[nodiscard]] ReadFromResult {
    size_t n = 0;
    UDPAddr addr;
    Error err;
  };
  virtual ReadFromResult ReadFrom(std::span<uint8_t> buf) = 0;
  virtual IoResult WriteTo(std::span<const uint8_t> datagram, const UDPAddr& addr) = 0;

  // Reads, without waiting, the datagrams that have already arrived: at most one into each of
  // `bufs`, in arrival order, its length (cut to its buffer, as Read cuts it) into the same place
  // of `lens`. Returns how many it read: none when none is waiting, after Close or once the read
  // deadline has passed. A failure of the socket is kept for the next Read or ReadFrom. A reader
  // woken for one datagram takes those that came with it in one call. A kind that cannot look
  // ahead reads none.
  virtual size_t ReadWaiting(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) {
    (void)bufs;
    (void)lens;
    return 0;
  }
  // As ReadWaiting, with the sender of each datagram into the same place of `from`, for a socket
  // that serves many peers.
  virtual size_t ReadWaitingFrom(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                                 std::span<UDPAddr> from) {
    (void)bufs;
    (void)lens;
    (void)from;
    return 0;
  }

  // Kernel buffer sizes in bytes.
  virtual Error SetReadBuffer(int bytes) = 0;
  virtual Error SetWriteBuffer(int bytes) = 0;
  // Time-to-live of outgoing IPv4 datagrams.
  struct [[nodiscard]] TTLResult {
    int ttl = 0;
    Error err;
  };
  virtual TTLResult TTL() const = 0;
  virtual Error SetTTL(int ttl) = 0;
  // The socket's descriptor, for layers that wait on it themselves. It stays valid until Close;
  // the caller must stop using it before it calls Close.
  virtual int Fd() const = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

struct [[nodiscard]] UDPConnResult {
  UDPConnPtr conn;
  Error err;
};

// A UDP socket bound to "host:port" (an empty host: every local address, IPv6 and IPv4).
UDPConnResult ListenUDP(std::string_view address);
// A UDP socket connected to `remote` ("host:port"), bound to `local` when given.
UDPConnResult DialUDP(std::string_view remote, std::string_view local = {});
UDPConnResult DialUDP(const UDPAddr& remote, const std::optional<UDPAddr>& local = std::nullopt);

struct [[nodiscard]] ResolveResult {
  std::vector<IP> ips;
  Error err;
};

// The addresses of a host name or IP literal ("localhost", "192.0.2.1", "::1"). Failures read
// "lookup <host>: <cause>" (cause `kErrNoSuchHost` when the name does not exist).
ResolveResult ResolveHost(const Context& ctx, std::string_view host);

// Replaces the way ResolveHost resolves names (IP literals never reach it); an empty function
// restores the system resolver. Meant to be called at start, before any dial; safe at any time.
using ResolveHostHook = std::function<ResolveResult(const Context& ctx, std::string_view host)>;
void SetResolveHostHook(ResolveHostHook hook);

struct [[nodiscard]] ResolveAddrResult {
  IPPort addr;
  Error err;
};
// "host:port" as one endpoint: the first address of the host (IPv4 first); an empty host gives
// no IP.
ResolveAddrResult ResolveUDPAddr(std::string_view address);
ResolveAddrResult ResolveTCPAddr(std::string_view address);

// The interface index an IPv6 zone stands for: a local interface's name, or a decimal index
// (which need not exist); 0 for an empty zone, nullopt for anything else.
std::optional<unsigned> ZoneIndex(std::string_view zone);
// The name of the local interface with `index`; empty when there is none.
std::string InterfaceName(unsigned index);

}  // namespace qev::base
