// A stream of a multiplexer session: one logical, bidirectional byte stream, used as a
// `base::Conn`.
//
// Flow control: each end may send as much as the other end's window allows. Both windows start
// at 262144 bytes; the first window update of a stream (the Syn of an open, the Ack of an
// accept) lifts the peer's window to the session's MaxStreamWindowSize, and later updates
// restore it once a reader has freed at least half of it.
//
// Kind rules beside the `Conn` contract:
//  - the deadline error is kErrTimeout ("i/o deadline reached"); a read deadline counts only
//    while a read waits for data (buffered bytes are returned after it has passed), a write
//    deadline only while a write waits for window;
//  - `Close` is a half-close: it sends Fin, and a read goes on returning what the peer sends
//    until its Fin, a reset or the end of the session; a write after it fails with
//    kErrStreamClosed. A peer that does not half-close in turn within StreamCloseTimeout gets a
//    reset, and the stream is closed by force;
//  - after the peer's Fin a read returns the buffered bytes, then end of stream (base::kEOF),
//    while writes go on; after the peer's reset reads and writes fail with kErrConnectionReset.
//
// Sink (base::SinkConn): a consumer may have the session's receive task hand it the stream's
// bytes while it waits in WaitReadable, instead of being woken to read them. Each frame's payload
// lands in the receive buffer as always; once the frame is in, and only while the consumer waits
// there with no byte in hand and no other reader copies, the receive task gives the sink every
// buffered byte and takes what it consumed out of the buffer. Flow control counts those bytes as
// read: the window update they make due is sent by the consumer's task, which the receive task
// wakes for it (it never writes itself). Nothing is given to the sink before the stream's Syn or
// Ack has gone out.
//
// Lifetime: a stream keeps its session alive. The session holds it in its table until both
// sides have closed it, it is reset, or the session ends.
//
// Thread-safety: one reader and one writer at a time, as every `Conn`; Close, Shrink and the
// deadline setters from any task. Frames of one Write go out in order, and no other Write of
// the stream interleaves with them.
//
// Lock order: control_mu_ before state_mu_ and before recv_mu_; send_mu_ before state_mu_;
// state_mu_ before recv_mu_; state_mu_ before the session's stream lock; sink_mu_ before
// recv_mu_, and never taken with state_mu_ held. state_mu_ is never held while waiting for a
// frame to be written; sink_mu_ is held only while the sink runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/conn.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "yamux/frame.h"
#include "yamux/send_frame.h"
#include "yamux/write_class.h"

namespace qev::yamux {

class Session;
class BufReader;
struct SessionTestHooks;

enum class StreamState : int {
  kIdle = 0,         // opened here, nothing sent yet
  kSynSent = 1,      // opened here, Syn sent, Ack not yet received
  kSynReceived = 2,  // opened by the peer, Ack not yet sent
  kEstablished = 3,
  kLocalClosed = 4,   // this side sent Fin; the peer may still send
  kRemoteClosed = 5,  // the peer sent Fin; this side may still send
  kClosed = 6,        // both sides closed, or closed by force
  kReset = 7,         // reset by the peer
};

class Stream final : public base::Conn,
                     public base::SinkConn,
                     public base::UrgentConn,
                     public std::enable_shared_from_this<Stream> {
  struct Passkey {};

 public:
  Stream(Passkey, std::shared_ptr<yamux::Session> session, uint32_t id, StreamState state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Bytes read, and end of stream, kErrConnectionReset, kErrTimeout, or the failure to send
  // the window update that followed the read (with the bytes).
  base::IoResult Read(std::span<uint8_t> buf) override;
  // Bytes accepted, and kErrStreamClosed, kErrConnectionReset, kErrTimeout,
  // kErrSessionShutdown or kErrConnectionWriteTimeout.
  base::IoResult Write(std::span<const uint8_t> data) override;
  // Half-closes the stream; kErrUnhandledState for a stream that has sent nothing yet.
  base::Error Close() override;

  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

  // Every later write goes ahead of bulk, whatever its size (a UDP work connection's datagrams).
  // Without it a write's frames are urgent while they are small and the stream writes slowly
  // (write_class.h).
  void SetUrgent() override { urgent_.store(true, std::memory_order_relaxed); }

  void SetSink(Sink sink) override;
  // kErrTimeout when the read deadline passes. The window update that the sink's bytes made due
  // is sent from here; its failure is returned too (kErrSessionShutdown is not).
  base::Error WaitReadable() override;

  std::shared_ptr<yamux::Session> Session() const { return session_; }
  uint32_t StreamID() const { return id_; }
  // Drops a receive buffer that holds no unread byte, so an idle stream holds no buffer memory.
  // The session does it for every stream now and then (session.h).
  void Shrink();

 private:
  friend class yamux::Session;
  friend struct SessionTestHooks;

  struct Empty {};

  // A growable buffer of received bytes that the receive task fills at the end while readers
  // take from the front. Guarded by recv_mu_, except two regions that are used with the lock
  // released: the reserved region [w, w + reserved), which only the receive task writes, and
  // the bytes a reader copies out from the front of the storage at `reading`.
  struct RecvBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;
    size_t r = 0;  // next unread byte
    size_t w = 0;  // end of the unread bytes
    size_t reserved = 0;
    const uint8_t* reading = nullptr;    // the storage a reader copies from, if any
    std::unique_ptr<uint8_t[]> retired;  // that storage, once replaced while being read
    size_t Buffered() const { return w - r; }
    // Makes room for n bytes at w, moving or growing the storage (only with reserved == 0);
    // the bytes a reader copies from stay where they are, and their storage is not freed.
    void Reserve(size_t n);
  };

  // A receive buffer of this capacity or more is one a burst made: once it is freed, the heap
  // is asked to give its free memory back.
  static constexpr size_t kLargeRecvBuffer = 256 * 1024;

  // Called by the session.
  // Shrink's work: the capacity of the buffer dropped, or 0.
  size_t DropEmptyBuffer();
  static std::shared_ptr<Stream> New(std::shared_ptr<yamux::Session> session, uint32_t id,
                                     StreamState state);
  base::Error SendWindowUpdate();
  void ForceClose();
  base::Error IncrSendWindow(const Header& hdr, uint16_t flags);
  base::Error ReadData(const Header& hdr, uint16_t flags, BufReader& reader);
  // Starts the open time-out of a stream opened here.
  void StartOpenTimer(base::Duration timeout);

  // Internal operations.
  base::IoResult WriteFrame(std::span<const uint8_t> data) REQUIRES(send_mu_);
  uint16_t SendFlags();
  base::Error SendClose();
  void CloseTimeout();
  base::Error ProcessFlagsLocked(uint16_t flags) REQUIRES(state_mu_);
  void NotifyWaiting();
  // Wakes a reader.
  void RaiseRecv();
  void RaiseEstablish();
  void StopCloseTimerLocked() REQUIRES(state_mu_);
  base::Error FillReserved(BufReader& reader, uint8_t* dest, size_t length);
  // Copies buffered bytes into buf; false when none are buffered. *update_due tells whether a
  // window update must follow.
  bool TakeBuffered(std::span<uint8_t> buf, size_t* n, bool* update_due);
  // Whether the next frame sent carries Syn or Ack.
  bool FlagsPending() const;
  // Whether a reader has freed enough of the window for an update.
  bool UpdateDueLocked() const REQUIRES(recv_mu_);
  // Waits for `notify`, the session's end or the deadline (Unix ns; 0 none). False: the
  // deadline passed.
  bool Wait(const base::Chan<Empty>& notify, const std::atomic<int64_t>& deadline);
  // Once a frame is in: hands the buffered bytes to the sink when a reader waits for it, else
  // wakes readers (receive task).
  void Deliver();
  // Whether WaitReadable must return: bytes the sink has not left, or an end.
  bool ReadableLocked() const REQUIRES(recv_mu_);

  const std::shared_ptr<yamux::Session> session_;
  const uint32_t id_;

  base::Mutex state_mu_ ACQUIRED_BEFORE(recv_mu_);
  // Written under state_mu_. Read without it only where a stale value costs nothing: no state
  // leads back to Idle or SynReceived, and a read or write that misses a close meets it later.
  std::atomic<StreamState> state_;
  std::optional<base::Timer> close_timer_ GUARDED_BY(state_mu_);

  base::Mutex recv_mu_;
  uint32_t recv_window_ GUARDED_BY(recv_mu_);  // what the peer may still send
  // Guarded by recv_mu_ but for the two regions RecvBuffer names, which are used with the lock
  // released; so it carries no annotation.
  RecvBuffer recv_buf_;

  std::atomic<uint32_t> send_window_;

  // One window update or half-close at a time.
  base::Mutex control_mu_ ACQUIRED_BEFORE(state_mu_, recv_mu_);
  SendFramePtr control_frame_ GUARDED_BY(control_mu_);

  base::Mutex send_mu_ ACQUIRED_BEFORE(state_mu_);  // held through a whole Write
  SendFramePtr data_frame_ GUARDED_BY(send_mu_);
  WriteClass write_class_ GUARDED_BY(send_mu_);  // which data frames are bulk

  // Held while the sink runs, and by a reader leaving WaitReadable.
  base::Mutex sink_mu_ ACQUIRED_BEFORE(recv_mu_);
  // Set before the first WaitReadable; Deliver calls it under sink_mu_ alone.
  Sink sink_ GUARDED_BY(recv_mu_);
  // A reader waits in WaitReadable with nothing in hand.
  bool parked_ GUARDED_BY(recv_mu_) = false;
  // Buffered bytes at the front that the sink saw and left without asking for the reader (a
  // record not yet whole).
  size_t sink_held_ GUARDED_BY(recv_mu_) = 0;

  base::Chan<Empty> recv_notify_{1};
  base::Chan<Empty> send_notify_{1};

  base::Mutex open_mu_;
  bool established_ = false;  // the establish signal has been raised
  std::optional<base::Timer> open_timer_ GUARDED_BY(open_mu_);

  std::atomic<int64_t> read_deadline_{0};  // Unix ns; 0: none
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<bool> urgent_{false};  // SetUrgent: every write goes ahead of bulk
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace qev::yamux
