// QUIC connections whose streams serve as byte streams: TLS 1.3 through GnuTLS, one connection
// carrying many bidirectional streams, for the "quic" transport to the relay server and the
// peer-to-peer tunnels.
//
//   auto [conn, err] = quic::Dial(ctx, "relay.example:7000", tls, cfg);
//   auto [stream, err2] = conn->OpenStream(ctx);   // waits for stream credit
//   stream->Write(...); stream->Read(...); stream->Close();
//
// Client: `Dial` opens a socket of its own; `DialOn` runs over a UDP socket the caller has (a
// punched hole). Server: `Listen` binds a socket; `ListenOn` runs over the caller's socket and
// can be limited to one peer address and to a number of connections. Over a caller's socket the
// layer never closes it, drops datagrams that are not QUIC or (with a peer given) come from
// elsewhere without ending anything, and stops reading it before the connection's (client) or
// listener's (server) close returns; nothing else may read the socket meanwhile.
//
// Every connection has its own loop thread (a listener one for all its connections) that drives
// the protocol: packets, timers, retransmission, acknowledgements, keep-alive pings. Stream and
// connection calls block on conditions, never on polling.
//
// A server that went away is learned of from the network, not only from the idle time-out: a
// client whose socket is connected to its server (Dial's is) ends with kErrPeerRefused once the
// server's port keeps refusing its packets, and every client ends with kErrStatelessReset when
// the server answers with a stateless reset. A server answers packets of connections it does
// not know with stateless resets whose tokens derive from its private key, so that a server
// started again with the same key ends the connections of the one before it at once.
//
// Thread-safety: every call may be made from any thread. A stream allows one reader and one
// writer at a time beside the other calls.
//
// Lifetimes: dropping the last handle of a connection closes it with code 0; dropping a listener
// closes it and the connections it accepted. Streams stay usable handles after their connection
// ends (their calls fail with its error). Close every stream you accepted: a peer's stream slot
// comes back only once both sides are done with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/net.h"
#include "base/time.h"
#include "platform/quic/errors.h"
#include "platform/quic/settings.h"

namespace qev::platform::quic {

namespace internal {
class StreamImpl;
class ConnImpl;
class Endpoint;
}  // namespace internal

// One bidirectional stream. Reads end with `base::kEOF` after the peer's FIN; `Close` sends a FIN
// after the bytes already written (the reading side stays open); `CancelRead` and `CancelWrite`
// end one side abruptly with an application error code.
class Stream : public base::Reader, public base::Writer {
 public:
  explicit Stream(std::shared_ptr<internal::StreamImpl> impl) : impl_(std::move(impl)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int64_t ID() const;
  base::IoResult Read(std::span<uint8_t> buf) override;
  // Blocks while the send buffer is full; returns every byte or an error with the count taken.
  base::IoResult Write(std::span<const uint8_t> data) override;
  // Ends the sending side; a write blocked meanwhile fails with kErrClosed.
  base::Error Close();
  void CancelRead(uint64_t code);
  void CancelWrite(uint64_t code);
  base::Error SetDeadline(base::Time t);
  base::Error SetReadDeadline(base::Time t);
  base::Error SetWriteDeadline(base::Time t);
  // From now on the stream's data goes ahead of bulk streams' whenever the connection may send
  // (within what congestion control allows), however much it holds. Streams that write only
  // small amounts go ahead unmarked; one that has held more than 16 KiB unsent is bulk. While
  // both wait, bulk still leads about a quarter of the bytes.
  void SetUrgent();

 private:
  std::shared_ptr<internal::StreamImpl> impl_;
};
using StreamPtr = std::shared_ptr<Stream>;

struct [[nodiscard]] StreamResult {
  StreamPtr stream;
  base::Error err;
};

class Connection {
  friend struct ConnectionTestHooks;

 public:
  explicit Connection(std::shared_ptr<internal::ConnImpl> impl) : impl_(std::move(impl)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new stream, waiting while the peer's stream limit is reached, until ctx ends.
  StreamResult OpenStream(const base::Context& ctx = base::Background());
  // The next stream the peer opened, waiting until there is one or ctx ends.
  StreamResult AcceptStream(const base::Context& ctx = base::Background());
  // Closes the connection and all its streams, telling the peer `code` and `reason`. Later calls
  // do nothing.
  base::Error CloseWithError(uint64_t code, std::string_view reason);

  base::Addr LocalAddr() const;
  base::Addr RemoteAddr() const;

 private:
  std::shared_ptr<internal::ConnImpl> impl_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Hooks for tests only.
struct ConnectionTestHooks {
  // From now on `hook` sees each piece of stream data that arrives on `conn` (the stream's id and
  // its length), in the order of arrival; it must not block.
  static void OnArrival(Connection& conn, std::function<void(int64_t id, size_t len)> hook);
};

struct [[nodiscard]] ConnectionResult {
  ConnectionPtr conn;
  base::Error err;
};

// Connects to "host:port" from a socket of its own and completes the handshake, until ctx ends
// or the handshake time-out passes.
//
// The client starts without touching the process environment: this layer has no receive-buffer
// warning to silence and sends no explicit congestion notification, so it needs no switches.
ConnectionResult Dial(const base::Context& ctx, std::string_view address, const TLSSettings& tls,
                      const Config& cfg);
// The same over `socket` (left open) towards `peer`.
ConnectionResult DialOn(const base::Context& ctx, base::UDPConnPtr socket,
                        const base::UDPAddr& peer, const TLSSettings& tls, const Config& cfg);

struct ListenOptions {
  // Only datagrams from this address are taken.
  std::optional<base::UDPAddr> peer;
  // How many connections are accepted over the listener's life; later ones are refused
  // (0: no limit).
  int max_connections = 0;
};

class Listener {
 public:
  explicit Listener(std::shared_ptr<internal::Endpoint> ep) : ep_(std::move(ep)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed, until ctx ends or the listener closes.
  ConnectionResult Accept(const base::Context& ctx = base::Background());
  // Closes every connection it accepted (code 0) and stops reading the socket.
  base::Error Close();
  base::Addr Addr() const;

 private:
  std::shared_ptr<internal::Endpoint> ep_;
};
using ListenerPtr = std::shared_ptr<Listener>;

struct [[nodiscard]] ListenerResult {
  ListenerPtr listener;
  base::Error err;
};

ListenerResult Listen(std::string_view address, const TLSSettings& tls, const Config& cfg);
ListenerResult ListenOn(base::UDPConnPtr socket, const TLSSettings& tls, const Config& cfg,
                        const ListenOptions& options = {});

}  // namespace qev::platform::quic
