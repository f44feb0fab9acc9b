#include "platform/kcp/session.h"
#include "base/mutex.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "platform/kcp/fec_format.h"
#include "platform/kcp/segment.h"

namespace qev::platform::kcp {
namespace {

bool Passed(base::Time deadline) {
  return !base::IsZero(deadline) && base::Now() >= deadline;
}

// Waits on `cv` until notified or `deadline` (none: without limit).
void WaitUntil(std::condition_variable& cv, base::MutexLock& lk, base::Time deadline) {
  if (base::IsZero(deadline)) {
    cv.wait(lk.Native());
  } else {
    cv.wait_until(lk.Native(), deadline);
  }
}

}  // namespace

Session::Session(base::UDPConnPtr socket, SocketUse use, std::optional<RawAddr> send_to,
                 base::UDPAddr remote, uint32_t conv, const Config& config)
    : socket_(std::move(socket)),
      use_(use),
      send_to_(send_to),
      remote_(std::move(remote)),
      conv_(conv),
      config_(config),
      kcp_(conv, [this](std::span<uint8_t> d) REQUIRES(mu_) { OnKcpOutput(d); }),
      encoder_(DefaultCode()),
      decoder_(DefaultCode()) {
  // The FEC header and size field go in front of every KCP datagram, within the MTU.
  kcp_.SetReserved(kFecHeaderSizePlus2);
  kcp_.SetMtu(config.mtu);
  kcp_.SetStreamMode(config.stream_mode);
  kcp_.SetNoDelay(config.nodelay, config.interval_ms, config.resend,
                  config.congestion_control ? 0 : 1);
  kcp_.SetWindowSize(config.send_window, config.receive_window);
}

Session::~Session() {
  (void)Close();  // nothing to do if closing fails
}

class Session::Kick final : public UpdateLoop::Updatable {
 public:
  explicit Kick(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  std::optional<uint32_t> Update(uint32_t now_ms) override {
    if (auto s = session_.lock()) s->KickedUpdate(now_ms);
    return std::nullopt;
  }

 private:
  const std::weak_ptr<Session> session_;
};

void Session::KickedUpdate(uint32_t now_ms) {
  base::MutexLock lk(mu_);
  kick_pending_ = false;
  if (closed_ || failed_) return;
  kcp_.Flush(false, now_ms);
  SendQueuedLocked();
  NotifyLocked();
}

base::Error Session::Start() {
  kick_ = std::make_shared<Kick>(weak_from_this());
  UpdateLoop& loop = UpdateLoop::Default();
  if (use_ != SocketUse::kListener) {
    if (base::Error err = loop.AddSocket(socket_->Fd(), weak_from_this())) return err;
  }
  loop.Schedule(weak_from_this(), kcp_.Interval());
  return {};
}

void Session::OnKcpOutput(std::span<uint8_t> datagram) {
  auto stage = [this](std::span<const uint8_t> d) REQUIRES(mu_) {
    if (tx_count_ == tx_.size()) tx_.emplace_back();
    tx_[tx_count_++].assign(d.begin(), d.end());
  };
  stage(datagram);
  std::span<uint8_t> data_packet = std::span<uint8_t>(tx_[tx_count_ - 1]);
  for (std::span<const uint8_t> parity : encoder_.Encode(data_packet)) stage(parity);
}

void Session::SendQueuedLocked() {
  if (tx_count_ == 0) return;
  if (failed_) {
    tx_count_ = 0;
    return;
  }
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(tx_count_);
  for (size_t i = 0; i < tx_count_; ++i) spans.emplace_back(tx_[i]);
  bool refused = WriteDatagrams(socket_->Fd(), spans, send_to_ ? &*send_to_ : nullptr);
  tx_count_ = 0;
  if (refused) RefusedLocked();
}

void Session::OnRefused(uint32_t) {
  base::MutexLock lk(mu_);
  RefusedLocked();
}

void Session::RefusedLocked() {
  // Only a socket connected to the peer hears of its refusals alone: one that sends elsewhere
  // too (a listener's, or a borrowed one the owner also uses) gets reports that name no peer.
  if (closed_ || failed_ || send_to_) return;
  if (!refusals_.Refused(UpdateLoop::Default().NowMs64())) return;
  failed_ = true;
  readable_.notify_all();
  writable_.notify_all();
}

base::Error Session::RefusedError(const char* op) const {
  return base::NewOpError(op, "udp", socket_->LocalAddr(), RemoteAddr(), base::kErrConnRefused);
}

// Segments a writer may still queue: the send window, or less when the peer's receive window
// is smaller, less what is queued and in flight.
size_t Session::WritableLocked() const {
  size_t window = std::min(kcp_.SendWindow(), kcp_.RemoteWindow());
  return kcp_.WaitSnd() < window ? window - kcp_.WaitSnd() : 0;
}

void Session::NotifyLocked() {
  if (kcp_.PeekSize() > 0) readable_.notify_all();
  if (WritableLocked() > 0) writable_.notify_all();
}

void Session::OnDatagram(std::span<const uint8_t> datagram, const RawAddr& from, uint32_t now_ms) {
  base::MutexLock lk(mu_);
  if (closed_) return;
  if (use_ != SocketUse::kListener && send_to_ && !(from == *send_to_)) {
    dropped_++;
    return;
  }
  if (failed_) return;
  refusals_.Heard();
  std::optional<FecPacket> packet = ParseFecPacket(datagram);
  if (!packet) {
    dropped_++;
    return;
  }
  if (packet->type == kTypeData) {
    // A data packet must carry a KCP datagram of this conversation; anything else (a late
    // hole-punching packet that happens to look like a header) stays out of the decoder too.
    if (packet->kcp.size() < kOverhead || GetU32(packet->kcp.data()) != conv_) {
      dropped_++;
      return;
    }
    kcp_.Input(packet->kcp, true, config_.ack_no_delay, now_ms);
  }
  for (std::span<const uint8_t> rebuilt : decoder_.Decode(datagram, now_ms)) {
    kcp_.Input(rebuilt, false, config_.ack_no_delay, now_ms);
  }
  SendQueuedLocked();
  NotifyLocked();
}

std::optional<uint32_t> Session::Update(uint32_t now_ms) {
  base::MutexLock lk(mu_);
  if (closed_ || failed_) return std::nullopt;
  uint32_t next = kcp_.Flush(false, now_ms);
  SendQueuedLocked();
  NotifyLocked();
  return next;
}

size_t Session::ReadLocked(std::span<uint8_t> buf) {
  size_t n = 0;
  if (pending_off_ < pending_.size()) {
    n = std::min(buf.size(), pending_.size() - pending_off_);
    std::memcpy(buf.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    return n;
  }
  // Whole segments straight into the caller's buffer while they fit; the first one that does
  // not goes to pending_.
  for (int size; n < buf.size() && (size = kcp_.PeekSize()) > 0;) {
    if (static_cast<size_t>(size) <= buf.size() - n) {
      n += static_cast<size_t>(kcp_.Recv(buf.subspan(n)));
      continue;
    }
    if (n > 0) break;
    pending_.resize(static_cast<size_t>(size));
    kcp_.Recv(pending_);
    pending_off_ = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), pending_off_);
    return pending_off_;
  }
  return n;
}

base::IoResult Session::Read(std::span<uint8_t> buf) {
  base::MutexLock lk(mu_);
  for (;;) {
    if (closed_) return {0, base::kErrClosed};
    if (Passed(read_deadline_)) return {0, base::kErrTimeout};
    if (buf.empty()) return {0, {}};
    if (size_t n = ReadLocked(buf); n > 0) return {n, {}};
    if (failed_) return {0, RefusedError("read")};
    WaitUntil(readable_, lk, read_deadline_);
  }
}

base::IoResult Session::Write(std::span<const uint8_t> data) {
  base::MutexLock lk(mu_);
  size_t written = 0;
  bool waited = false;
  for (;;) {
    if (closed_) return {written, base::kErrClosed};
    if (failed_) return {written, RefusedError("write")};
    if (Passed(write_deadline_)) return {written, base::kErrTimeout};
    if (data.empty()) return {written, {}};
    size_t room = WritableLocked();
    if (room == 0) {
      waited = true;
      WaitUntil(writable_, lk, write_deadline_);
      continue;
    }
    // Whole segments, so that every queued segment counts against the window.
    size_t take = std::min(data.size(), room * kcp_.Mss());
    for (size_t off = 0; off < take; off += kcp_.Mss()) {
      kcp_.Send(data.subspan(off, std::min(kcp_.Mss(), take - off)));
    }
    data = data.subspan(take);
    written += take;
    if (!config_.write_delay) {
      kcp_.Flush(false, UpdateLoop::Default().NowMs());
      SendQueuedLocked();
    } else if (waited && !kick_pending_ && kick_) {
      // Acknowledgements have just freed room: with the next update up to an interval away the
      // window would stand part empty, so the loop runs one now and the data leaves with it.
      kick_pending_ = true;
      UpdateLoop::Default().Schedule(kick_, 0);
    }
  }
}

base::Error Session::Close() {
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::kErrClosed;
    // What is queued leaves once more; nothing waits for its acknowledgement.
    kcp_.Flush(false, UpdateLoop::Default().NowMs());
    SendQueuedLocked();
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }
  if (use_ != SocketUse::kListener) UpdateLoop::Default().RemoveSocket(socket_->Fd());
  if (use_ == SocketUse::kOwn) (void)socket_->Close();  // nothing to do if closing fails
  if (on_close_) on_close_();
  return {};
}

base::Addr Session::LocalAddr() const {
  return socket_->LocalAddr();
}

base::Addr Session::RemoteAddr() const {
  return base::Addr("udp", remote_);
}

base::Error Session::SetReadDeadline(base::Time t) {
  base::MutexLock lk(mu_);
  read_deadline_ = t;
  readable_.notify_all();
  return {};
}

base::Error Session::SetWriteDeadline(base::Time t) {
  base::MutexLock lk(mu_);
  write_deadline_ = t;
  writable_.notify_all();
  return {};
}

Session::Stats Session::GetStats() const {
  base::MutexLock lk(mu_);
  return {decoder_.Recovered(), kcp_.Retransmissions(), dropped_};
}

SessionResult Dial(std::string_view address, const Config& config) {
  base::ResolveAddrResult resolved = base::ResolveUDPAddr(address);
  if (resolved.err) return {nullptr, resolved.err};
  base::UDPConnResult udp = base::DialUDP(resolved.addr);
  if (udp.err) return {nullptr, udp.err};
  // Buffer sizes are a wish: the system caps them at its own limits.
  (void)udp.conn->SetReadBuffer(config.socket_buffer_bytes);   // a refused size keeps the default
  (void)udp.conn->SetWriteBuffer(config.socket_buffer_bytes);  // a refused size keeps the default
  auto conv = static_cast<uint32_t>(base::RandomUint64());
  auto session = std::make_shared<Session>(udp.conn, Session::SocketUse::kOwn, std::nullopt,
                                           resolved.addr, conv, config);
  if (base::Error err = session->Start()) {
    (void)session->Close();  // nothing to do if closing fails
    return {nullptr, err};
  }
  return {session, {}};
}

SessionResult NewSession(base::UDPConnPtr socket, bool connected, const base::UDPAddr& remote,
                         uint32_t conv, const Config& config) {
  std::optional<RawAddr> send_to;
  if (!connected) {
    send_to = ToRawAddr(socket->Fd(), remote);
    if (!send_to) {
      return {nullptr,
              base::NewOpError("dial", "udp", socket->LocalAddr(), base::Addr("udp", remote),
                               base::NewError("address of another family"))};
    }
  }
  auto session = std::make_shared<Session>(std::move(socket), Session::SocketUse::kBorrow, send_to,
                                           remote, conv, config);
  if (base::Error err = session->Start()) {
    (void)session->Close();  // nothing to do if closing fails
    return {nullptr, err};
  }
  return {session, {}};
}

}  // namespace qev::platform::kcp
