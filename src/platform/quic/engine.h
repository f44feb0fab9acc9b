// The QUIC engine (internal to this module): endpoints, connections and streams over the QUIC
// library and its GnuTLS crypto helper.
//
// An `Endpoint` owns one UDP socket (or borrows one) and one loop thread that drives every
// connection on it: it receives datagrams, feeds them to their connection, runs the library's
// timers (loss recovery, acknowledgements, pacing, idle time-out, keep-alive, handshake time-out)
// and sends what the connections have to send. A client endpoint carries one connection; a server
// endpoint carries those it accepted.
//
// Locking: one mutex per endpoint (`Endpoint::mu`) guards the library's state of all its
// connections and every `ConnImpl` and `StreamImpl` field. The library is called only with it
// held, and never re-entered from its own callbacks. User threads block on condition variables
// under that mutex (stream reads and writes, with deadlines) or on done signals (waits bounded by
// a context: handshake, stream open, accept); the loop wakes them. The endpoint's own fields
// carry the rule as annotations; ConnImpl and StreamImpl are declared before Endpoint is
// complete, so theirs carry it in this paragraph only.
//
// Lifetimes: the endpoint holds its connections until they end; a connection holds its streams
// until the library forgets them; user handles hold `ConnImpl` and `StreamImpl` by shared
// pointers, and every call checks whether the connection has ended before touching the library.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/peer_refusals.h"
#include "base/signal.h"
#include "base/time.h"
#include "platform/quic/chunk_queue.h"
#include "platform/quic/packet_socket.h"
#include "platform/quic/settings.h"
#include "platform/quic/tls_context.h"

namespace qev::platform::quic::internal {

// The library's time stamps: nanoseconds of the monotonic clock.
uint64_t Timestamp();

// The largest UDP payload a connection sends.
constexpr size_t kMaxPayload = 1452;
// The length of the connection IDs this side issues.
constexpr size_t kCidLen = 18;
// How many bytes a stream buffers for sending, acknowledged or not.
constexpr size_t kSendBuffer = 4 << 20;
// A stream that has held more than this unsent at once moves bulk; until then its writes are
// small ones, which go ahead of bulk.
constexpr uint64_t kSmallBacklog = 16 * 1024;
// While both classes have data, bulk leads a datagram once the first class has led datagrams of
// this many bytes, so that urgent streams that fill the window (a flood of datagrams) still leave
// bulk about a quarter of it.
constexpr size_t kFirstClassTurn = 3 * kMaxPayload;

class Endpoint;
class ConnImpl;
struct Callbacks;

class StreamImpl {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> conn, int64_t id);
  int64_t id() const { return id_; }
  const std::shared_ptr<ConnImpl>& conn() const { return conn_; }

  base::IoResult Read(std::span<uint8_t> buf);
  base::IoResult Write(std::span<const uint8_t> data);
  // Ends the sending side after the bytes already accepted; blocked writes fail.
  base::Error CloseWrite();
  // Stops reading: buffered bytes are dropped and the peer is asked to stop sending.
  void CancelRead(uint64_t code);
  // Abandons the sending side with a reset.
  void CancelWrite(uint64_t code);
  void SetReadDeadline(base::Time t);
  void SetWriteDeadline(base::Time t);
  // From now on the stream goes ahead of bulk, however much it holds.
  void SetUrgent();

 private:
  friend class ConnImpl;
  friend struct Callbacks;
  using Lock = base::MutexLock;

  // Whether the engine has bytes or a FIN of this stream to hand to the library.
  bool HasPending() const;
  bool ReadDone() const { return read_canceled_ || reset_code_ || eof_delivered_; }
  bool WriteDone() const { return fin_requested_ || write_canceled_ || write_stopped_; }
  // Whether the stream is sent ahead of bulk: marked urgent, or never more than small writes.
  bool FirstClass() const { return urgent_ || !bulk_; }
  // Waits on `cv` for a change or the deadline; false when the deadline has passed.
  static bool WaitUntil(std::condition_variable& cv, Lock& lock, base::Time deadline);
  // Wakes readers and writers: the state of the stream or its connection changed.
  void Notify() {
    read_cv_.notify_all();
    write_cv_.notify_all();
  }

  const std::shared_ptr<ConnImpl> conn_;
  const int64_t id_;
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;

  // Receiving side.
  ChunkQueue recv_;
  bool fin_received_ = false;
  bool eof_delivered_ = false;
  bool read_canceled_ = false;
  std::optional<uint64_t> reset_code_;  // the peer reset its sending side
  base::Time read_deadline_{};

  // Sending side. Offsets count bytes of the stream; send_ holds [acked_, written_).
  ChunkQueue send_;
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;  // handed to the library
  uint64_t written_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool write_canceled_ = false;
  bool write_stopped_ = false;  // the peer asked us to stop, or the library shut the side
  uint64_t stop_code_ = 0;
  base::Time write_deadline_{};
  bool urgent_ = false;  // marked by its writer (the datagrams of a game, for one)
  bool bulk_ = false;    // once held more than kSmallBacklog unsent

  // Engine bookkeeping.
  bool scheduled_ = false;        // in one of the connection's send lists
  bool flow_blocked_ = false;     // waiting for stream credit from the peer
  bool engine_closed_ = false;    // the library has forgotten the stream
  bool credit_returned_ = false;  // a peer-opened stream whose slot was given back
};

enum class Role { kClient, kServer };

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  struct [[nodiscard]] Result {
    std::shared_ptr<ConnImpl> conn;
    base::Error err;
  };
  // A client connection to `peer` on the endpoint.
  static Result NewClient(std::shared_ptr<Endpoint> ep, const SockAddr& peer,
                          std::shared_ptr<const TLSContext> tls, const Config& cfg);
  // A server connection for the first packet `hd` of a client at `peer`.
  static Result NewServer(std::shared_ptr<Endpoint> ep, const SockAddr& peer,
                          const ngtcp2_pkt_hd& hd, std::shared_ptr<const TLSContext> tls,
                          const Config& cfg);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  // User side (locks the endpoint).
  base::Error WaitHandshake(const base::Context& ctx);
  struct [[nodiscard]] StreamResult {
    std::shared_ptr<StreamImpl> stream;
    base::Error err;
  };
  StreamResult OpenStream(const base::Context& ctx);
  StreamResult AcceptStream(const base::Context& ctx);
  base::Error CloseWithError(uint64_t code, std::string_view reason);
  const SockAddr& peer() const { return peer_; }
  const SockAddr& local() const;
  const std::shared_ptr<Endpoint>& endpoint() const { return ep_; }
  // Tests: from now on `hook` sees each piece of stream data that arrives (the stream's id and
  // its length) in the order of arrival; it runs under the endpoint lock and must not block.
  void SetArrivalHook(std::function<void(int64_t id, size_t len)> hook);

  // Engine side (the endpoint lock is held).
  void ReadPacket(const uint8_t* data, size_t len, const SockAddr& from, uint64_t ts);
  // A client's socket reported that the server's port refused a packet.
  void OnRefused(uint64_t ts);
  void HandleExpiry(uint64_t ts);
  // Writes what is due; false when the sink filled up before everything was written.
  bool WritePackets(uint64_t ts);
  uint64_t Expiry() const;
  bool closed() const { return closed_; }
  bool handshake_done() const { return handshake_done_; }
  const std::vector<std::string>& cids() const { return cids_; }
  // Ends the connection with `err` (nothing is sent) and wakes everybody.
  void Terminate(base::Error err);
  // Ends the connection: sends a close of the given kind and wakes everybody.
  void CloseLocked(const ngtcp2_connection_close_error& ccerr, base::Error err);

 private:
  friend class StreamImpl;
  friend struct Callbacks;
  using Lock = base::MutexLock;

  ConnImpl(std::shared_ptr<Endpoint> ep, Role role, const SockAddr& peer,
           std::shared_ptr<const TLSContext> tls, const Config& cfg);
  base::Error Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd);
  static void FillSettings(const Config& cfg, ngtcp2_settings* settings);
  void FillParams(ngtcp2_transport_params* params) const;

  // Engine helpers.
  using StreamList = std::deque<std::shared_ptr<StreamImpl>>;
  void Schedule(StreamImpl* s);
  // The stream to offer the library next for the datagram being filled, none of `tried`: the
  // first class before bulk, or bulk first when `bulk_leads`.
  StreamImpl* NextSendable(bool bulk_leads, StreamImpl* const* tried, size_t ntried);
  // The first stream of `list` with something to send, none of `tried`; drops those with nothing
  // and moves those whose class changed to the other list.
  StreamImpl* FirstSendable(StreamList& list, StreamImpl* const* tried, size_t ntried);
  // Round robin within a class: `s` goes to the back of its list.
  void Rotate(StreamImpl* s);
  bool WriteOne(uint64_t ts, StreamImpl* s, Datagram* out, bool* produced);
  void HandleLibError(int rv);
  void MaybeReturnCredit(StreamImpl* s);
  void OnStreamConsumed(StreamImpl* s, size_t n);
  // Wakes every waiter on a context-bounded wait.
  void NotifyWaiters();
  // Waits until `ready` holds (returns no error), the connection ends, or ctx ends.
  template <class Ready>
  base::Error WaitFor(const base::Context& ctx, Ready ready);

  const std::shared_ptr<Endpoint> ep_;
  const Role role_;
  const SockAddr peer_;
  const std::shared_ptr<const TLSContext> tls_;
  const Config cfg_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  std::vector<std::string> cids_;  // our connection IDs, as routing keys

  std::unordered_map<int64_t, std::shared_ptr<StreamImpl>> streams_;
  // Streams with something to send, by class, each in round robin: whenever the connection may
  // send, the first class (urgent streams and small writes) goes ahead of bulk.
  StreamList first_list_;
  StreamList bulk_list_;
  size_t first_run_ = 0;  // bytes of datagrams led by the first class since bulk last led one
  std::function<void(int64_t, size_t)> arrival_hook_;  // tests only; under the endpoint lock
  std::deque<std::shared_ptr<StreamImpl>> accept_queue_;
  std::vector<base::DoneSignal> waiters_;

  bool handshake_done_ = false;
  bool stateless_reset_ = false;  // the library took a datagram for the peer's stateless reset
  base::PeerRefusals refusals_;
  bool closed_ = false;
  base::Error close_err_;
  base::Error pending_err_;  // set by a callback that fails the connection
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  struct Options {
    Role role = Role::kClient;
    // Datagrams from any other address are dropped (a client always has one).
    std::optional<SockAddr> peer;
    // Server: how many connections it accepts over its life (0: no limit).
    int max_connections = 0;
    std::shared_ptr<const TLSContext> tls;  // server side
    Config config;                          // server side
  };
  struct [[nodiscard]] Result {
    std::shared_ptr<Endpoint> ep;
    base::Error err;
  };
  // Runs on `socket`, which it closes at the end when `owned`.
  static Result New(base::UDPConnPtr socket, bool owned, Options options);
  ~Endpoint();

  base::Mutex mu;

  // Starts the loop thread; the error (base::kErrTaskStart) when it cannot start.
  base::Error Start();
  // Ends the loop (closing every connection with `code` when asked) and waits for it.
  void Stop(bool close_conns);
  void Wake() { sock_.Wake(); }
  PacketSocket& socket() { return sock_; }

  void AddConn(const std::shared_ptr<ConnImpl>& c) REQUIRES(mu);
  void AddCid(const std::string& cid, ConnImpl* c) REQUIRES(mu);
  void RemoveCid(const std::string& cid) REQUIRES(mu);
  // A slot for one outgoing datagram; nullptr when the batch is full.
  Datagram* OutSlot();
  void CommitOut() { out_count_++; }
  const uint8_t* static_secret() const { return secret_; }

  // Server: the next connection whose handshake completed.
  ConnImpl::Result Accept(const base::Context& ctx);
  // A server connection finished its handshake.
  void OnHandshakeDone(const std::shared_ptr<ConnImpl>& c) REQUIRES(mu);

 private:
  Endpoint(base::UDPConnPtr socket, bool owned, Options options);
  void Loop();
  void Dispatch(Datagram& d, uint64_t ts) REQUIRES(mu);
  void NewServerConn(Datagram& d, uint64_t ts, const ngtcp2_version_cid& vc) REQUIRES(mu);
  void RefuseConn(Datagram& d, const ngtcp2_version_cid& vc) REQUIRES(mu);
  void SendStatelessReset(const Datagram& d, const ngtcp2_version_cid& vc, uint64_t ts)
      REQUIRES(mu);
  void Flush();
  void Reap() REQUIRES(mu);
  int64_t TimeoutNs(uint64_t now) REQUIRES(mu);

  const base::UDPConnPtr socket_;
  const bool owned_;
  PacketSocket sock_;
  const Options opts_;
  base::Mutex stop_mu_;  // serialises Stop
  uint8_t secret_[32];

  std::vector<std::shared_ptr<ConnImpl>> conns_ GUARDED_BY(mu);
  std::unordered_map<std::string, ConnImpl*> by_cid_ GUARDED_BY(mu);
  int created_ GUARDED_BY(mu) = 0;
  uint64_t reset_window_ts_ GUARDED_BY(mu) = 0;  // the start of the second resets_sent_ counts
  int resets_sent_ GUARDED_BY(mu) = 0;

  // The outgoing batch: filled under mu by the connections, sent by the loop without it; only
  // the loop thread touches it.
  std::vector<std::unique_ptr<Datagram>> out_;
  size_t out_count_ = 0;
  size_t out_sent_ = 0;
  bool more_ = false;  // a connection had more to send than the batch took

  std::deque<std::shared_ptr<ConnImpl>> accepted_ GUARDED_BY(mu);
  std::vector<base::DoneSignal> accept_waiters_ GUARDED_BY(mu);
  bool stopping_ GUARDED_BY(mu) = false;
  std::thread thread_;
};

// The connection's error text for streams and calls after it ended.
}  // namespace qev::platform::quic::internal
