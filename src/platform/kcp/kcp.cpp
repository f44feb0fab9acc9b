/*
 * Turns queued bytes into numbered segments and puts them back in order at the other end, over a
 * path that may lose, repeat or reorder datagrams. Outgoing segments wait in snd_queue_ until
 * Flush numbers them and moves them to snd_buf_, where they stay until Input sees them
 * acknowledged. Incoming ones wait in rcv_ring_ until the gap before them closes, then move to
 * rcv_queue_ for Recv. Input leaves owed acknowledgements in acklist_ and window requests in
 * probe_ for Flush to write. Segments are packed into buffer_, which goes to output_ when the next
 * one does not fit and when a flush ends.
 */
#include "platform/kcp/kcp.h"

#include <algorithm>
#include <cstring>

#include "platform/kcp/segment.h"

namespace qev::platform::kcp {
namespace {

constexpr uint32_t kRtoNoDelay = 30;  // minimum RTO in no-delay mode
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kAskSend = 1;  // a window probe is due
constexpr uint32_t kAskTell = 2;  // our window size is to be told
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
// The fragment number travels in one byte and counts down to 0.
constexpr size_t kMaxFragments = 255;

}  // namespace

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  buffer_.resize(mtu_);
  buffer_used_ = reserved_;
  ResizeRing();
}

// Call it while nothing is queued: segments already cut keep their old size, and Flush copies each
// one whole into a buffer of mtu_ bytes.
bool Kcp::SetMtu(size_t mtu) {
  if (mtu < 50 || mtu <= kOverhead + reserved_) return false;
  mtu_ = mtu;
  mss_ = mtu - kOverhead - reserved_;
  buffer_.assign(mtu_, 0);
  buffer_used_ = reserved_;
  return true;
}

bool Kcp::SetReserved(size_t reserved) {
  if (reserved + kOverhead >= mtu_) return false;
  reserved_ = reserved;
  mss_ = mtu_ - kOverhead - reserved_;
  buffer_used_ = reserved_;
  return true;
}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int no_cwnd) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<uint32_t>(resend);
  if (no_cwnd >= 0) nocwnd_ = no_cwnd != 0;
}

void Kcp::SetWindowSize(uint32_t send_window, uint32_t receive_window) {
  if (send_window > 0) snd_wnd_ = send_window;
  if (receive_window > 0 && receive_window != rcv_wnd_) {
    rcv_wnd_ = receive_window;
    ResizeRing();
  }
}

// Rebuilds the receive ring for the current window, keeping the segments that still fit.
void Kcp::ResizeRing() {
  std::vector<Slot> ring(rcv_wnd_);
  // Slot k keeps its distance k from rcv_nxt_, so the new ring can start at head 0. On the
  // constructor's call the old ring is empty and the loop, with its modulo by the ring size, does
  // not run.
  for (size_t k = 0; k < rcv_ring_.size() && k < ring.size(); ++k) {
    ring[k] = std::move(rcv_ring_[(ring_head_ + k) % rcv_ring_.size()]);
  }
  rcv_ring_ = std::move(ring);
  ring_head_ = 0;
}

bool Kcp::Send(std::span<const uint8_t> data) {
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      // With an mss_ of 1376 and 1000 bytes in the last segment, a write of 500 puts 376 bytes
      // here and leaves 124 for a new segment.
      size_t extend = std::min(data.size(), mss_ - last.data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + extend);
      data = data.subspan(extend);
      if (data.empty()) return true;
    }
  }
  // An empty message still takes one segment, so that its boundary reaches the peer.
  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (!stream_ && count > kMaxFragments) return false;
  for (size_t i = 0; i < count; ++i) {
    size_t size = std::min(data.size(), mss_);
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + size);
    // 3000 bytes at an mss_ of 1376 give three segments with frg 2, 1, 0; the reader ends a
    // message at 0. In stream mode each segment is complete by itself.
    seg.frg = stream_ ? 0 : static_cast<uint32_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return true;
}

int Kcp::PeekSize() const {
  if (rcv_queue_.empty()) return -1;
  const Segment& first = rcv_queue_.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  // The first fragment tells how many follow: frg 2 needs three segments in the queue.
  if (rcv_queue_.size() < first.frg + 1) return -1;
  size_t length = 0;
  for (const Segment& seg : rcv_queue_) {
    length += seg.data.size();
    if (seg.frg == 0) break;
  }
  return static_cast<int>(length);
}

int Kcp::Recv(std::span<uint8_t> out) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (static_cast<size_t>(peek) > out.size()) return -2;
  // Taken before anything is removed, since MoveReady may refill the queue from the ring below.
  bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (!rcv_queue_.empty()) {
    Segment seg = std::move(rcv_queue_.front());
    rcv_queue_.pop_front();
    if (!seg.data.empty()) std::memcpy(out.data() + n, seg.data.data(), seg.data.size());
    n += seg.data.size();
    if (seg.frg == 0) break;
  }
  MoveReady();
  // The window was full and has opened again: tell the peer at once, or it waits for a probe.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return static_cast<int>(n);
}

// Segments in the ring are not subtracted: the window is counted from rcv_nxt_, so they lie inside
// it.
uint16_t Kcp::UnusedWindow() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  return static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xffff));
}

void Kcp::ShrinkBuf() {
  while (!snd_buf_.empty() && snd_buf_.front().acked) snd_buf_.pop_front();
  // Acknowledged segments behind an open one stay in place, so snd_una_ is the oldest open number,
  // or snd_nxt_ when nothing is in flight.
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && TimeDiff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Kcp::ParseAck(uint32_t sn) {
  if (TimeDiff(sn, snd_una_) < 0 || TimeDiff(sn, snd_nxt_) >= 0 || snd_buf_.empty()) return;
  // Numbers in snd_buf_ have no gaps, so the offset is the index. For the same reason the segment
  // is only marked and its payload freed; erasing it would shift the later ones.
  uint32_t index = sn - snd_buf_.front().sn;
  if (index < snd_buf_.size()) {
    Segment& seg = snd_buf_[index];
    seg.acked = true;
    seg.data = {};
  }
}

// Counts, for every earlier segment still in flight, that a later one was acknowledged; a segment
// sent after the acknowledged one was sent is not counted, since its ack cannot have come yet.
void Kcp::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (TimeDiff(sn, snd_una_) < 0 || TimeDiff(sn, snd_nxt_) >= 0) return;
  for (Segment& seg : snd_buf_) {
    if (TimeDiff(sn, seg.sn) < 0) break;
    if (sn != seg.sn && !seg.acked && TimeDiff(seg.ts, ts) <= 0) seg.fastack++;
  }
}

void Kcp::UpdateRtt(int32_t rtt) {
  // The echoed timestamp comes from the peer; a sample beyond the largest RTO tells nothing more
  // and would overflow the averages.
  rtt = std::min(rtt, static_cast<int32_t>(kRtoMax));
  // Zero means no sample yet, which is why the average below is kept at 1 or more. With an
  // interval of 100, a first sample of 100 gives 100 + max(100, 4 * 50) = 300; a second of 60
  // gives averages 95 and 47, so 95 + 188 = 283.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = std::abs(rtt - rx_srtt_);
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = std::max((7 * rx_srtt_ + rtt) / 8, 1);
  }
  uint32_t rto =
      static_cast<uint32_t>(rx_srtt_) + std::max(interval_, static_cast<uint32_t>(4 * rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

bool Kcp::ParseData(uint32_t sn, uint32_t frg, std::span<const uint8_t> payload) {
  if (TimeDiff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || TimeDiff(sn, rcv_nxt_) < 0) return false;
  // The window check above keeps the offset below the ring size. With head 30, 32 slots and
  // rcv_nxt_ 100, number 105 lands in slot (30 + 5) % 32 = 3.
  Slot& slot = rcv_ring_[(ring_head_ + (sn - rcv_nxt_)) % rcv_ring_.size()];
  if (slot.used) return false;
  slot.used = true;
  slot.seg.sn = sn;
  slot.seg.frg = frg;
  slot.seg.data.assign(payload.begin(), payload.end());
  MoveReady();
  return true;
}

void Kcp::MoveReady() {
  // When the reader lags and the queue is full, segments stay in the ring and rcv_nxt_ stands
  // still; Recv calls this again once it has made room.
  while (rcv_queue_.size() < rcv_wnd_) {
    Slot& slot = rcv_ring_[ring_head_];
    if (!slot.used) break;
    rcv_queue_.push_back(std::move(slot.seg));
    // Clear the slot before the head moves on: it then stands for the far end of the window, and a
    // stale flag would make ParseData refuse a new segment as a repeat.
    slot = Slot{};
    ring_head_ = (ring_head_ + 1) % rcv_ring_.size();
    rcv_nxt_++;
  }
}

// Runs at most once per Input, however many segments were acknowledged. Below ssthresh_ the window
// grows by one segment. Above it incr_ gathers bytes: at mss 1376, cwnd_ 10 and incr_ 13760, a
// call adds 137 + 86 = 223, and cwnd_ moves once incr_ reaches 11 * 1376 = 15136.
void Kcp::GrowCongestionWindow() {
  if (cwnd_ >= rmt_wnd_) return;
  const uint32_t mss = static_cast<uint32_t>(mss_);
  if (cwnd_ < ssthresh_) {
    cwnd_++;
    incr_ += mss;
  } else {
    if (incr_ < mss) incr_ = mss;
    incr_ += (mss * mss) / incr_ + (mss / 16);
    if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
  }
  if (cwnd_ > rmt_wnd_) {
    cwnd_ = rmt_wnd_;
    incr_ = rmt_wnd_ * mss;
  }
}

int Kcp::Input(std::span<const uint8_t> data, bool regular, bool ack_no_delay, uint32_t now_ms) {
  const uint32_t prev_una = snd_una_;
  if (data.size() < kOverhead) return -1;
  bool got_ack = false;
  uint32_t latest_ts = 0;
  int result = 0;
  while (data.size() >= kOverhead) {
    SegmentHeader h = DecodeHeader(data.data());
    if (h.conv != conv_) {
      result = -1;
      break;
    }
    data = data.subspan(kOverhead);
    if (data.size() < h.len) {
      result = -2;
      break;
    }
    if (h.cmd != kCmdPush && h.cmd != kCmdAck && h.cmd != kCmdWindowAsk &&
        h.cmd != kCmdWindowTell) {
      result = -3;
      break;
    }
    if (regular) rmt_wnd_ = h.wnd;
    // Every command carries una, so even a push or a probe can free sent segments. ShrinkBuf must
    // follow to bring snd_una_ up to date, as ParseAck checks against it.
    ParseUna(h.una);
    ShrinkBuf();

    if (h.cmd == kCmdAck) {
      ParseAck(h.sn);
      ParseFastAck(h.sn, h.ts);
      ShrinkBuf();
      got_ack = true;
      latest_ts = h.ts;
    } else if (h.cmd == kCmdPush) {
      if (TimeDiff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Repeats below rcv_nxt_ are acknowledged too: if the first ack was lost, the peer would
        // go on resending. Segments past the window get no ack, so the peer has to send them
        // again.
        acklist_.push_back({h.sn, h.ts});
        if (TimeDiff(h.sn, rcv_nxt_) >= 0) ParseData(h.sn, h.frg, data.first(h.len));
      }
    } else if (h.cmd == kCmdWindowAsk) {
      probe_ |= kAskTell;
    }
    data = data.subspan(h.len);
  }

  // One sample per datagram, from its last ack. Flush stamps each transmission anew, so the echoed
  // time belongs to the copy that arrived.
  if (got_ack && regular && TimeDiff(now_ms, latest_ts) >= 0) {
    UpdateRtt(TimeDiff(now_ms, latest_ts));
  }
  const bool window_slid = TimeDiff(snd_una_, prev_una) > 0;
  if (!nocwnd_ && window_slid) GrowCongestionWindow();

  // Acknowledged segments made room in the send window: fill it now rather than at the next
  // scheduled flush.
  if (window_slid) {
    // A full flush writes the pending acks as well, so the ack-only branch is needed only when the
    // window did not move.
    Flush(false, now_ms);
  } else if (ack_no_delay && !acklist_.empty()) {
    Flush(true, now_ms);
  }
  return result;
}

// Call it with header and payload together before PutHeader, which does not check for room; a
// segment is thus never split over two datagrams.
void Kcp::MakeSpace(size_t space) {
  if (buffer_used_ + space > mtu_) FlushBuffer();
}

void Kcp::FlushBuffer() {
  if (buffer_used_ > reserved_) output_(std::span<uint8_t>(buffer_.data(), buffer_used_));
  buffer_used_ = reserved_;
}

void Kcp::PutHeader(uint8_t cmd, uint32_t frg, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
                    uint32_t len) {
  SegmentHeader h{conv_, cmd, static_cast<uint8_t>(frg), wnd, ts, sn, una, len};
  EncodeHeader(buffer_.data() + buffer_used_, h);
  buffer_used_ += kOverhead;
}

// Keeps a sender from waiting forever when the peer's notice of a reopened window is lost. The
// first call that sees a zero window only starts the timer; each probe then stretches the wait by
// half: 7000, 10500, 15750 ms, up to the limit.
void Kcp::ProbeWindow(uint32_t now) {
  if (rmt_wnd_ != 0) {
    ts_probe_ = 0;
    probe_wait_ = 0;
    return;
  }
  if (probe_wait_ == 0) {
    probe_wait_ = kProbeInit;
    ts_probe_ = now + probe_wait_;
  } else if (TimeDiff(now, ts_probe_) >= 0) {
    probe_wait_ = std::max(probe_wait_, kProbeInit);
    probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
    ts_probe_ = now + probe_wait_;
    probe_ |= kAskSend;
  }
}

uint32_t Kcp::Flush(bool ack_only, uint32_t now) {
  const uint16_t wnd = UnusedWindow();
  const uint32_t una = rcv_nxt_;
  for (size_t i = 0; i < acklist_.size(); ++i) {
    // Acks of segments already delivered in order are covered by una; the last one is always
    // sent so the peer learns the current una and window.
    if (TimeDiff(acklist_[i].sn, rcv_nxt_) >= 0 || i + 1 == acklist_.size()) {
      MakeSpace(kOverhead);
      PutHeader(kCmdAck, 0, wnd, acklist_[i].ts, acklist_[i].sn, una, 0);
    }
  }
  acklist_.clear();
  // Probe bits and data stay pending for the next full flush.
  if (ack_only) {
    FlushBuffer();
    return interval_;
  }

  ProbeWindow(now);
  if (probe_ & kAskSend) {
    MakeSpace(kOverhead);
    PutHeader(kCmdWindowAsk, 0, wnd, 0, 0, una, 0);
  }
  if (probe_ & kAskTell) {
    MakeSpace(kOverhead);
    PutHeader(kCmdWindowTell, 0, wnd, 0, 0, una, 0);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  size_t new_segments = 0;
  // With snd_una_ 100 and a window of 4, numbers 100 to 103 may be in flight. A zero remote window
  // stops new segments, but those in snd_buf_ are still resent.
  while (!snd_queue_.empty() && TimeDiff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(seg));
    new_segments++;
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  int32_t min_rto = static_cast<int32_t>(interval_);
  bool fast_changed = false;
  bool lost = false;
  for (Segment& seg : snd_buf_) {
    if (seg.acked) continue;
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rx_rto_;
    } else if (seg.fastack >= resent) {
      send = true;
      fast_changed = true;
      seg.rto = rx_rto_;
    } else if (seg.fastack > 0 && new_segments == 0) {
      // Nothing new to send: resend a segment that a later ack skipped without waiting for
      // its time-out (early retransmission).
      send = true;
      fast_changed = true;
      seg.rto = rx_rto_;
    } else if (TimeDiff(now, seg.resendts) >= 0) {
      send = true;
      lost = true;
      // The back-off is linear: with rx_rto_ at 200 the waits are 200, 400, 600 ms, or 200, 300,
      // 400 in no-delay mode.
      seg.rto += nodelay_ == 0 ? rx_rto_ : rx_rto_ / 2;
    }
    if (send) {
      if (seg.xmit > 0) retransmissions_++;
      seg.xmit++;
      seg.fastack = 0;
      seg.ts = now;
      seg.resendts = now + seg.rto;
      MakeSpace(kOverhead + seg.data.size());
      PutHeader(kCmdPush, seg.frg, wnd, seg.ts, seg.sn, una,
                static_cast<uint32_t>(seg.data.size()));
      if (!seg.data.empty()) {
        std::memcpy(buffer_.data() + buffer_used_, seg.data.data(), seg.data.size());
        buffer_used_ += seg.data.size();
      }
      if (seg.xmit >= kDeadLink) dead_link_hit_ = true;
    }
    // Brings the next flush forward to the earliest time-out, but never later than one interval.
    int32_t until = TimeDiff(seg.resendts, now);
    if (until > 0 && until < min_rto) min_rto = until;
  }
  FlushBuffer();

  // These values take effect at the next flush. A fast resend with 20 segments in flight and
  // fastresend_ 2 sets ssthresh_ to 10 and cwnd_ to 12. A time-out is handled second, so it wins
  // when both occurred and restarts from one segment.
  if (!nocwnd_) {
    if (fast_changed) {
      // Rate halving on a fast resend.
      ssthresh_ = std::max((snd_nxt_ - snd_una_) / 2, kThreshMin);
      cwnd_ = ssthresh_ + (fastresend_ > 0 ? fastresend_ : 1);
      incr_ = cwnd_ * static_cast<uint32_t>(mss_);
    }
    if (lost) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = static_cast<uint32_t>(mss_);
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = static_cast<uint32_t>(mss_);
    }
  }
  return static_cast<uint32_t>(min_rto);
}

}  // namespace qev::platform::kcp
