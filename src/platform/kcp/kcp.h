// The KCP engine: a reliable, ordered transport over an unreliable datagram path.
//
// `Kcp` is a pure state machine. It never reads a clock or a socket: every call that depends on
// time takes the current time in milliseconds (a wrapping 32-bit counter of the caller's choice),
// and every datagram it wants to send goes to the `Output` function given to the constructor,
// synchronously, from inside `Flush` or `Input`. That makes it deterministic to test: two engines
// wired back to back through an in-memory link, driven by a counter, behave the same every run.
//
// Sending: `Send` queues bytes (split into segments of at most `Mss()` bytes; in stream mode a
// short last segment is topped up by the next `Send`). `Flush` moves queued segments into the
// send window, (re)transmits what is due (first transmission, fast resend after `resend` later
// segments were acknowledged, retransmission on time-out), and writes pending acknowledgements
// and window probes. Receiving: `Input` takes one datagram from the peer; `Recv` hands out
// complete messages (stream mode: segment payloads) in order.
//
// The engine is not thread-safe; its owner serialises every call (the session holds a mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace qev::platform::kcp {

class Kcp {
 public:
  // Receives one datagram to send. Its first `Reserved()` bytes are left for the caller's own
  // outer header; the span is only valid during the call, which may write into it.
  using Output = std::function<void(std::span<uint8_t> datagram)>;

  Kcp(uint32_t conv, Output output);
  Kcp(const Kcp&) = delete;
  Kcp& operator=(const Kcp&) = delete;

  // Settings; call them before data flows.
  // The largest datagram, outer header included. False when it leaves no room for a payload.
  bool SetMtu(size_t mtu);
  // Room left at the front of every datagram for an outer header. False when it does not fit.
  bool SetReserved(size_t reserved);
  // nodelay: 0 normal, 1 fast retransmission timing (a smaller minimum RTO and slower back-off);
  // interval: flush interval in ms (clamped to 10..5000); resend: fast resend after that many
  // later segments were acknowledged (0 off); no_cwnd: congestion control off. A negative value
  // leaves its setting unchanged.
  void SetNoDelay(int nodelay, int interval, int resend, int no_cwnd);
  // Send and receive windows in segments; 0 leaves a window unchanged.
  void SetWindowSize(uint32_t send_window, uint32_t receive_window);
  void SetStreamMode(bool stream) { stream_ = stream; }

  // Queues `data` for sending. False (nothing queued) when a message would need more than 255
  // fragments; stream mode accepts any length.
  bool Send(std::span<const uint8_t> data);
  // Size of the next message that `Recv` would return, or -1 when none is complete.
  int PeekSize() const;
  // Copies the next message into `out`; returns its size, -1 when none is complete, -2 when
  // `out` is smaller than PeekSize().
  int Recv(std::span<uint8_t> out);

  // Processes one datagram from the peer. `regular` is false for datagrams rebuilt by forward
  // error correction, whose window field and timing are not trusted. With `ack_no_delay`,
  // acknowledgements leave at once instead of with the next flush. Returns 0, or -1 for a
  // foreign conversation or a short datagram, -2 for a truncated payload, -3 for an unknown
  // command; segments before the fault have been taken.
  int Input(std::span<const uint8_t> data, bool regular, bool ack_no_delay, uint32_t now_ms);
  // Sends what is due (see above) and returns the delay in ms until the next flush is needed.
  uint32_t Flush(bool ack_only, uint32_t now_ms);

  // Segments queued or in flight, not yet acknowledged.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  uint32_t SendWindow() const { return snd_wnd_; }
  uint32_t ReceiveWindow() const { return rcv_wnd_; }
  uint32_t RemoteWindow() const { return rmt_wnd_; }
  uint32_t Interval() const { return interval_; }
  size_t Mss() const { return mss_; }
  size_t Mtu() const { return mtu_; }
  size_t Reserved() const { return reserved_; }
  uint32_t Conv() const { return conv_; }
  uint32_t Rto() const { return rx_rto_; }
  // True once a segment was sent kDeadLink times without being acknowledged.
  bool DeadLink() const { return dead_link_hit_; }
  // Number of retransmissions so far (time-out, fast and early resends together).
  uint64_t Retransmissions() const { return retransmissions_; }

  static constexpr uint32_t kDeadLink = 20;

 private:
  struct Segment {
    uint32_t sn = 0;
    uint32_t frg = 0;
    uint32_t ts = 0;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    bool acked = false;
    std::vector<uint8_t> data;
  };
  struct Ack {
    uint32_t sn;
    uint32_t ts;
  };
  // A slot of the receive ring: segments that arrived ahead of rcv_nxt_.
  struct Slot {
    bool used = false;
    Segment seg;
  };

  uint16_t UnusedWindow() const;
  void ParseUna(uint32_t una);
  void ParseAck(uint32_t sn);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void UpdateRtt(int32_t rtt);
  void ShrinkBuf();
  // Stores a pushed segment; false when it was a repeat or out of the window.
  bool ParseData(uint32_t sn, uint32_t frg, std::span<const uint8_t> payload);
  // Moves the in-order segments at the head of the receive ring into rcv_queue_.
  void MoveReady();
  void GrowCongestionWindow();
  void ProbeWindow(uint32_t now);
  void ResizeRing();

  // Output buffering of one flush.
  void MakeSpace(size_t space);
  void FlushBuffer();
  void PutHeader(uint8_t cmd, uint32_t frg, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
                 uint32_t len);

  const uint32_t conv_;
  Output output_;
  size_t mtu_ = 1400;
  size_t reserved_ = 0;
  size_t mss_ = 1400 - 24;
  bool stream_ = false;

  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0;
  int32_t rx_srtt_ = 0;
  uint32_t rx_rto_ = 200;
  uint32_t rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32;
  uint32_t rcv_wnd_ = 32;
  uint32_t rmt_wnd_ = 32;
  uint32_t cwnd_ = 1;  // congestion window in segments
  uint32_t incr_ = 0;
  uint32_t probe_ = 0;  // kAskSend / kAskTell bits
  uint32_t interval_ = 100;
  uint32_t ts_probe_ = 0;
  uint32_t probe_wait_ = 0;
  int nodelay_ = 0;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false;
  bool dead_link_hit_ = false;
  uint64_t retransmissions_ = 0;

  std::deque<Segment> snd_queue_;
  std::deque<Segment> snd_buf_;  // snd_buf_[i].sn == snd_buf_[0].sn + i
  std::deque<Segment> rcv_queue_;
  std::vector<Slot> rcv_ring_;  // slot (ring_head_ + k) holds sequence number rcv_nxt_ + k
  size_t ring_head_ = 0;
  std::vector<Ack> acklist_;

  std::vector<uint8_t> buffer_;
  size_t buffer_used_ = 0;  // bytes of buffer_ filled, reserved_ included
};

}  // namespace qev::platform::kcp
