// A multiplexer session: many independent byte streams over one reliable, ordered connection.
//
// Both ends run the same code; a `Client` hands out odd stream ids (1, 3, 5, ...), a `Server`
// even ones (2, 4, 6, ...). Streams (stream.h) are opened with `OpenStream` and accepted with
// `AcceptStream`; the session also serves as a `base::Listener` of its peer's streams.
//
// Tasks: a session runs a receive task (the only reader of the connection), a send task and a
// ping replier with a small bounded backlog (requests beyond it are dropped). A frame whose
// sender waits for its write goes straight to the connection from the sender's task when no
// other frame is being written or waits in the queue, unless it is bulk larger than a chunk or
// bulk the connection has no room for; every other frame goes through the send task's queue of
// 64. Each time it writes, the send task takes every frame that waits in that queue into its
// schedule (send_schedule.h), which puts urgent frames (control frames, the frames of marked
// streams and of streams that write no faster than game traffic: write_class.h) ahead of bulk,
// keeps bulk a floor beside urgent traffic that fills the connection, and cuts bulk into chunks
// that the streams waiting together take in turns: an urgent frame waits for at most the write
// being made. The frames of one stream go out in the order they were queued. With a `SendProbe`
// in the config, bulk goes to the connection only while what the connection holds stays under
// a bound near the path's bandwidth-delay product (bulk_bound.h); while the bound holds bulk
// back, the send task looks again after a share of the round trip (1 to 10 ms), or at once when
// a frame comes. The receive task never writes
// itself. Keep-alive pings, the open time-out of each stream opened here and the close time-out
// of each stream closed here wait in the clock's timer facility and take a task only when they
// fire. The session's tasks hold shared ownership of it; a fired timer reaches its session and
// stream only through the session's callback gate, which `Close` shuts and waits on.
//
// Ownership of the tasks: `Close` returns only after the receive, send and ping-reply tasks have
// ended and no fired timer of the session runs any more, except when it is called by one of
// those (a failed read, write or keep-alive ends the session from its own task): then a later
// `Close` of the owner waits for them.
//
// Memory: a stream's receive buffer grows with what waits unread, up to the stream window; the
// receive task drops the buffers that streams hold empty every 10 s or so, and the heap is asked
// to give back what a large one, or an ended session, leaves (base/heap.h).
//
// Lifetime: the session takes over `conn` and closes it when it ends. It ends on `Close`, on a
// failure of the connection, on a protocol fault of the peer, on a failed keep-alive and on an
// open time-out; nothing restarts it. Its tasks keep it alive until it has ended, so a user
// must `Close` a session it no longer wants. After the end every stream that was in the table
// is closed by force, and the table is emptied.
//
// Thread-safety: every public operation may be called from any number of tasks at once.
//
// Lock order: shutdown_mu_ before shutdown_err_mu_ and before stream_mu_; a stream's state lock
// before stream_mu_ (flag handling on the receive task); stream_mu_ before a stream's receive
// lock (the receive task dropping idle streams' buffers). Close force-closes the streams after
// taking them out of the table, without stream_mu_. write_mu_ is taken last: under it only a
// queued frame's lock and the send queue's are taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/timer.h"
#include "yamux/bufreader.h"
#include "yamux/bulk_bound.h"
#include "yamux/config.h"
#include "yamux/errors.h"
#include "yamux/frame.h"
#include "yamux/send_frame.h"
#include "yamux/send_schedule.h"
#include "yamux/stream.h"

namespace qev::yamux {

class Session;
using SessionPtr = std::shared_ptr<Session>;

struct [[nodiscard]] SessionResult {
  SessionPtr session;
  base::Error err;
};

struct [[nodiscard]] StreamResult {
  StreamPtr stream;
  base::Error err;
};

struct [[nodiscard]] PingResult {
  base::Duration rtt{};
  base::Error err;
};

// A running client or server session over `conn`, or the error of VerifyConfig and no session
// (the caller keeps `conn` then). An absent config means DefaultConfig().
SessionResult Client(base::ConnPtr conn, std::optional<Config> config = std::nullopt);
SessionResult Server(base::ConnPtr conn, std::optional<Config> config = std::nullopt);

class Session final : public base::Listener, public std::enable_shared_from_this<Session> {
  struct Passkey {};

 public:
  Session(Passkey, base::ConnPtr conn, Config config, bool client, base::Clock* clock);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream; its writes may begin at once, before the peer's Ack. Waits while
  // AcceptBacklog streams opened here await their Ack. Once the session has ended it fails with
  // kErrSessionShutdown, or, when the session ended for a cause of its own (a failed connection,
  // a fault of the peer, a keep-alive time-out), with that cause's text, matchable as both.
  StreamResult OpenStream();
  base::ConnResult Open();
  // The next stream the peer opened; the recorded cause once the session has ended.
  StreamResult AcceptStream();
  // The same, also ending with the context's error when it is done first.
  StreamResult AcceptStreamWithContext(const base::Context& ctx);
  base::ConnResult Accept() override;

  // Ends the session and every stream, and waits for the session's tasks (see the ownership of
  // tasks above); always success. A second call waits for the first.
  base::Error Close() override;
  // Tells the peer that no new streams are accepted; streams already open go on.
  base::Error GoAway();
  // The time between writing a ping and receiving its reply.
  PingResult Ping();

  bool IsClosed() const { return shutdown_ch_.IsClosed(); }
  // Closed when the session ends.
  base::DoneSignal CloseChan() const { return shutdown_ch_; }
  size_t NumStreams() const;

  // The connection's addresses when it has both, else "yamux:local" and "yamux:remote".
  base::Addr Addr() const override { return local_addr_; }
  base::Addr LocalAddr() const { return local_addr_; }
  base::Addr RemoteAddr() const { return remote_addr_; }

 private:
  friend class Stream;
  friend struct SessionTestHooks;
  friend SessionResult NewSession(base::ConnPtr, std::optional<Config>, bool, base::Clock*);

  struct Empty {};

  // Lets a fired timer of the session (keep-alive, a stream's open or close time-out) run while
  // the session is open, and lets `Close` wait until none runs. A timer holds the gate, never
  // the session, so a pending or fired timer never keeps a session alive on its own.
  class CallbackGate {
   public:
    explicit CallbackGate(Session* session) : session_(session) {}
    // Runs fn(session) unless the gate is shut; true when it ran.
    bool Run(const std::function<void(Session&)>& fn);
    // No callback starts after this; with `wait`, waits for those running.
    void Shut(bool wait);

   private:
    base::Mutex mu_;
    std::condition_variable idle_;
    Session* session_ GUARDED_BY(mu_);  // null once shut
    int running_ GUARDED_BY(mu_) = 0;
  };
  using CallbackGatePtr = std::shared_ptr<CallbackGate>;

  // Starts the session's loops; the error when one cannot start (the session is then closed).
  base::Error Start();
  // Starts fn on a small task of the session, counted in tasks_; the error when it cannot start.
  base::Error Spawn(void (Session::*fn)());
  // Whether the calling task is one of this session's (its tasks or a gated callback).
  bool OnOwnTask() const;

  // The time limit of one frame's queueing and write, from its start. The pool's timer is
  // taken and armed only when a wait blocks, so frames written at once cost no timer.
  class WriteTimer {
   public:
    explicit WriteTimer(Session& session);
    ~WriteTimer();
    WriteTimer(const WriteTimer&) = delete;
    WriteTimer& operator=(const WriteTimer&) = delete;
    // The timer, armed for what is left of the limit.
    base::Timer& Armed();

   private:
    Session& session_;
    const base::Time start_;
    std::optional<base::Timer> timer_;
  };

  // Sending (session_send.cpp).
  base::Error WaitForSendErr(const SendFramePtr& frame);
  base::Error SendNoWait(const Header& hdr);
  // Queues a frame and, once it is queued, waits (bounded like WaitForSendErr) until it is
  // written; returns only the failure to queue it.
  base::Error SendAndWaitQuietly(const Header& hdr);
  base::Error Enqueue(const SendFramePtr& frame, WriteTimer& timer);
  // Waits for the queued frame's result, within what is left of `timer`.
  base::Error WaitWritten(const SendFramePtr& frame, WriteTimer& timer);
  base::Timer TakeTimer();
  void ReturnTimer(base::Timer timer);
  // Writes the frame from its sender's task when the connection is free and nothing is queued;
  // nullopt when it must be queued instead. A failed write ends the session.
  std::optional<base::Error> TryWriteNow(SendFrame& frame);
  void LogWriteFailure(size_t put, const base::Error& err);
  void SendLoop();
  // Takes what waits in the queue into the schedule, makes the schedule's next write and
  // reports the results of the frames it finished. Sets `held` when bulk waits that the bound
  // on what the connection holds keeps back for now, and then `hold_wait`, how long the send
  // task waits before it looks again.
  base::Error SendScheduled(bool& held, base::Duration& hold_wait);
  // The bulk bytes the connection may take now (bulk_bound.h); unlimited without a probe.
  uint64_t BulkRoom() REQUIRES(write_mu_);
  // Counts a write of n bytes begun at `began`: for the bound, or, without a probe, whether the
  // connection's writes wait.
  void Wrote(size_t n, base::Time began) REQUIRES(write_mu_);
  // Without a probe: whether a write lately waited for the connection (kWaitedWrite or longer).
  bool WritesWait() const REQUIRES(write_mu_);

  // Receiving (session_recv.cpp).
  void RecvLoop();
  base::Error RecvOne(Header& hdr);
  // Drops the receive buffers that streams hold empty, so that what a burst grew goes back
  // once the burst is over (receive task, every kShrinkEvery at most).
  void ShrinkIdleStreams();
  base::Error HandleStreamMessage(const Header& hdr);
  base::Error IncomingStream(uint32_t id);
  base::Error HandlePing(const Header& hdr);
  base::Error HandleGoAway(const Header& hdr);
  void SendProtocolGoAway();
  void PingReplyLoop();

  // Called by streams.
  void CloseStream(uint32_t id);
  void EstablishStream(uint32_t id);
  base::Clock& clock() const { return *clock_; }
  const Config& config() const { return config_; }
  Logger& logger() const { return *logger_; }
  const base::DoneSignal& shutdown_ch() const { return shutdown_ch_; }

  void KeepAliveFired();
  void ExitErr(base::Error cause);
  // Ends the session once: the connection, every stream, the queues and the keep-alive.
  void Shutdown();
  base::Error ShutdownErr();
  // What an open reports once the session has ended (see OpenStream).
  base::Error EndedErr();

  std::atomic<int32_t> remote_go_away_{0};
  std::atomic<int32_t> local_go_away_{0};
  std::atomic<uint32_t> next_stream_id_;

  const Config config_;
  const std::shared_ptr<yamux::Logger> logger_;
  const base::ConnPtr conn_;
  base::Clock* const clock_;
  base::Addr local_addr_;
  base::Addr remote_addr_;

  BufReader buf_read_;  // the receive task's only
  static constexpr base::Duration kShrinkEvery = std::chrono::seconds(10);

  mutable base::Mutex ping_mu_;
  // Reply signals of waiting pings.
  std::unordered_map<uint32_t, base::DoneSignal> pings_ GUARDED_BY(ping_mu_);
  uint32_t ping_id_ GUARDED_BY(ping_mu_) = 0;

  mutable base::Mutex stream_mu_;
  std::unordered_map<uint32_t, StreamPtr> streams_ GUARDED_BY(stream_mu_);
  // Opened here, Ack not yet received.
  std::unordered_set<uint32_t> inflight_ GUARDED_BY(stream_mu_);

  base::Chan<Empty> syn_ch_;            // one slot per stream opened here awaiting its Ack
  base::Chan<StreamPtr> accept_ch_;     // streams the peer opened, not yet accepted
  base::Chan<SendFramePtr> send_ch_;    // frames for the send task
  base::Chan<uint32_t> ping_reply_ch_;  // ids of ping requests to answer

  base::DoneSignal recv_done_;
  base::DoneSignal send_done_;
  // The receive, send and ping-reply tasks: told Done once each has ended.
  const std::shared_ptr<base::WaitGroup> tasks_;
  const CallbackGatePtr gate_;

  // Bodies up to this size go out in one write with their header when written directly.
  static constexpr size_t kJoinedBodyMax = 64 * 1024;
  // The send task joins urgent frames, then bulk chunks, into one write until it holds this many
  // bytes: a frame queued meanwhile waits for at most one such write.
  static constexpr size_t kBatchBytes = 64 * 1024;
  // The send task lets a write's buffer go when a large urgent frame grew it past this.
  static constexpr size_t kOutKept = 4 * kBatchBytes;
  // Without a probe, a write this long waited for the connection (a full KCP window): for
  // kWritesWaitFor after it, a write holds one bulk chunk.
  static constexpr base::Duration kWaitedWrite = std::chrono::milliseconds(1);
  static constexpr base::Duration kWritesWaitFor = std::chrono::milliseconds(100);
  base::Mutex write_mu_;             // held by whoever writes the connection
  std::atomic<uint32_t> queued_{0};  // frames queued and not yet written whole by the send task
  std::atomic<bool> held_waiting_{false};           // the send task waits, its hold timer armed
  std::vector<uint8_t> out_ GUARDED_BY(write_mu_);  // the bytes of the next write
  std::vector<SendSchedule::Piece> pieces_ GUARDED_BY(write_mu_);  // the frames in out_
  std::vector<SendSchedule::Piece> written_;  // of the send task's last write, being reported
  SendSchedule schedule_;  // frames taken from send_ch_; the send task's only (ChunkBody is fixed)
  BulkBound bulk_bound_ GUARDED_BY(write_mu_);
  base::Time writes_wait_until_ GUARDED_BY(write_mu_){};

  base::Mutex shutdown_mu_ ACQUIRED_BEFORE(shutdown_err_mu_, stream_mu_);  // held through Close
  bool shutdown_ GUARDED_BY(shutdown_mu_) = false;
  base::Mutex shutdown_err_mu_;
  base::Error shutdown_err_ GUARDED_BY(shutdown_err_mu_);
  base::DoneSignal shutdown_ch_;

  base::Mutex timers_mu_;
  std::vector<base::Timer> timers_ GUARDED_BY(timers_mu_);  // the pool of send-wait timers

  base::Mutex keep_alive_mu_;
  // The next keep-alive ping, until the session ends.
  std::optional<base::Timer> keep_alive_ GUARDED_BY(keep_alive_mu_);
  // Set by Close: no keep-alive is armed after it.
  bool keep_alive_ended_ GUARDED_BY(keep_alive_mu_) = false;
};

// Hooks for tests only.
struct SessionTestHooks {
  // A session whose time-outs, pings and deadlines run on `clock`, which must outlive it.
  static SessionResult New(base::ConnPtr conn, std::optional<Config> config, bool client,
                           base::Clock* clock);
  // Moves the next stream id the session hands out.
  static void SetNextStreamID(Session& session, uint32_t id) { session.next_stream_id_ = id; }
  // The frames in the send queue that the send task has not written yet.
  static uint32_t QueuedFrames(const Session& session) { return session.queued_.load(); }
  // Whether the send task waits with bulk held back, its timer armed for the next look: a fake
  // clock's advance from then on reaches that look.
  static bool WaitsWithBulkHeld(const Session& session) { return session.held_waiting_.load(); }
  static constexpr base::Duration kWaitedWrite = Session::kWaitedWrite;
  // The capacity of the stream's receive buffer (0: it holds none).
  static size_t RecvBufferCapacity(Stream& stream) {
    base::MutexLock lock(stream.recv_mu_);
    return stream.recv_buf_.cap;
  }
  // Whether a reader of `stream` waits in WaitReadable, where the sink takes what arrives.
  static bool SinkReaderWaits(Stream& stream) {
    base::MutexLock lock(stream.recv_mu_);
    return stream.parked_;
  }
};

}  // namespace qev::yamux
