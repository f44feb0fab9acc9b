// KCP sessions: reliable byte streams over UDP with forward error correction, as `Conn`s.
//
// A `Session` runs the KCP engine (kcp.h) over a UDP socket, each datagram wrapped in the FEC
// layer (fec_format.h) with 10 data and 3 parity shards and no packet encryption. Sessions come
// from `Dial` (a socket of their own), `NewSession` (a socket the caller opened and keeps), or a
// `Listener` (one session per source address on a shared socket). All of them are served by the
// update loop (update_loop.h): receiving, acknowledging and retransmitting go on without a
// thread per session.
//
// `Session` follows the `Conn` contract of base/conn.h, with two kind rules: KCP has no end of
// stream (a peer that closes simply stops answering; the layer above, the multiplexer, notices),
// and `Write` blocks while the send window is full, so a writer never buffers without bound.
// `Close` sends what is queued once more and stops the session at once; it does not wait for
// acknowledgements. Deadline errors are base::kErrTimeout ("i/o timeout"), use after close
// base::kErrClosed.
//
// A peer that is gone without a word (its process killed or stopped) is learned of from the
// network while the session still sends to it: once the system keeps reporting that the peer's
// port refuses our datagrams, with nothing from the peer in between (base/peer_refusals.h), the
// session fails: Read (after what had arrived) and Write return an error whose cause is
// base::kErrConnRefused, and it sends nothing more until closed. Only a socket connected to the
// peer hears such reports: Dial's, and NewSession's when `connected`. One
// reader and one writer may work at once; Close and the deadline setters are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/conn.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/peer_refusals.h"
#include "platform/kcp/fec.h"
#include "platform/kcp/kcp.h"
#include "platform/kcp/update_loop.h"

namespace qev::platform::kcp {

// The settings of a session. The defaults are those every user of this transport shares; the
// windows are those of a client's connection to the relay server.
struct Config {
  bool stream_mode = true;  // a byte stream without message boundaries
  bool write_delay = true;  // written data leaves with the next update, not from Write
  int nodelay = 1;
  int interval_ms = 20;  // update interval
  int resend = 2;        // fast resend after this many skipped acknowledgements
  bool congestion_control = false;
  uint32_t send_window = 128;  // packets
  uint32_t receive_window = 512;
  size_t mtu = 1350;          // the largest datagram, FEC header included
  bool ack_no_delay = false;  // acknowledge at once rather than with the next update
  // Kernel buffer sizes of the sockets that Dial and Listen open.
  int socket_buffer_bytes = 4 * 1024 * 1024;
};

class Session final : public base::Conn,
                      public UpdateLoop::Endpoint,
                      public UpdateLoop::Updatable,
                      public std::enable_shared_from_this<Session> {
 public:
  // Whether the session reads its socket itself and whether it closes it.
  enum class SocketUse { kOwn, kBorrow, kListener };

  // Use Dial, NewSession or a Listener; public for make_shared.
  Session(base::UDPConnPtr socket, SocketUse use, std::optional<RawAddr> send_to,
          base::UDPAddr remote, uint32_t conv, const Config& config);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

  uint32_t Conv() const { return conv_; }
  struct Stats {
    uint64_t fec_recovered = 0;      // data packets rebuilt from parity
    uint64_t retransmissions = 0;    // segments sent again
    uint64_t dropped_datagrams = 0;  // datagrams that were not this session's KCP
  };
  Stats GetStats() const;

  // Starts reading the socket (when the session reads it itself) and the update timer. Left out
  // of the lock analysis: it reads the update interval without mu_, which only the constructor
  // writes.
  base::Error Start() NO_THREAD_SAFETY_ANALYSIS;
  // Called by a listener when it closes: the session ends as if closed by its user.
  void OnListenerClosed() { (void)Close(); }  // nothing to do if closing fails
  // Runs when the session is closed (a listener forgets it); set before Start.
  void SetOnClose(std::function<void()> fn) { on_close_ = std::move(fn); }

  void OnDatagram(std::span<const uint8_t> datagram, const RawAddr& from, uint32_t now_ms) override;
  void OnRefused(uint32_t now_ms) override;
  std::optional<uint32_t> Update(uint32_t now_ms) override;

 private:
  class Kick;
  // The kick's update: one flush now, for data that waited for window room.
  void KickedUpdate(uint32_t now_ms);
  void OnKcpOutput(std::span<uint8_t> datagram) REQUIRES(mu_);
  void SendQueuedLocked() REQUIRES(mu_);
  void RefusedLocked() REQUIRES(mu_);
  base::Error RefusedError(const char* op) const;
  size_t WritableLocked() const REQUIRES(mu_);
  void NotifyLocked() REQUIRES(mu_);
  size_t ReadLocked(std::span<uint8_t> buf) REQUIRES(mu_);

  const base::UDPConnPtr socket_;
  const SocketUse use_;
  const std::optional<RawAddr> send_to_;  // nullopt: the socket is connected to the peer
  const base::UDPAddr remote_;
  const uint32_t conv_;
  const Config config_;
  std::function<void()> on_close_;

  mutable base::Mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;  // the peer is gone (its port refuses our datagrams)
  base::PeerRefusals refusals_ GUARDED_BY(mu_);
  base::Time read_deadline_ GUARDED_BY(mu_){};
  base::Time write_deadline_ GUARDED_BY(mu_){};
  Kcp kcp_ GUARDED_BY(mu_);
  FecEncoder encoder_ GUARDED_BY(mu_);
  FecDecoder decoder_ GUARDED_BY(mu_);
  std::vector<uint8_t> pending_ GUARDED_BY(mu_);  // a received segment only partly read
  size_t pending_off_ GUARDED_BY(mu_) = 0;
  std::vector<std::vector<uint8_t>> tx_ GUARDED_BY(mu_);  // datagrams of the current flush
  size_t tx_count_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  // A one-shot update of the loop, asked for by a writer whose data waited for window room, so
  // that it leaves with an update that comes at once rather than up to an interval later.
  std::shared_ptr<Kick> kick_;  // made by Start
  bool kick_pending_ GUARDED_BY(mu_) = false;
};

struct [[nodiscard]] SessionResult {
  std::shared_ptr<Session> session;
  base::Error err;
};

// Opens a session to `address` ("host:port") on a UDP socket of its own, with a random
// conversation id. The socket is closed with the session.
SessionResult Dial(std::string_view address, const Config& config = {});

// Opens a session with conversation id `conv` to `remote` over `socket`, which the caller opened
// and still owns: the session never closes it, and stops reading it before its Close returns.
// With `connected`, the socket is connected to `remote` and datagrams are written without an
// address; otherwise they are addressed to `remote` and datagrams from elsewhere are dropped.
// `socket` must stay open until the session is closed.
SessionResult NewSession(base::UDPConnPtr socket, bool connected, const base::UDPAddr& remote,
                         uint32_t conv, const Config& config = {});

}  // namespace qev::platform::kcp
