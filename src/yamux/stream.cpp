#include "yamux/stream.h"
#include "base/mutex.h"

#include <algorithm>
#include <cstring>

#include "base/heap.h"
#include "base/select.h"
#include "yamux/bufreader.h"
#include "yamux/errors.h"
#include "yamux/session.h"

namespace qev::yamux {
namespace {

// The bytes of a frame that a reader may take before the whole frame is in.
constexpr size_t kRaiseBytes = 64 * 1024;

}  // namespace

void Stream::RecvBuffer::Reserve(size_t n) {
  if (!data) {
    data.reset(new uint8_t[n]);
    cap = n;
    r = w = 0;
    return;
  }
  if (r == w) r = w = 0;
  if (cap - w >= n) return;
  const size_t live = Buffered();
  if (live + n <= cap / 2 && reading != data.get()) {
    // Sliding the unread bytes to the front costs at most as much as the bytes received since
    // the last slide.
    std::memmove(data.get(), data.get() + r, live);
  } else {
    // While a reader copies from this storage, later frames would land on the bytes it copies
    // after a slide: the unread bytes move to fresh storage of the same size instead.
    size_t grown = live + n <= cap / 2 ? cap : std::max(cap * 2, live + n);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    std::memcpy(bigger.get(), data.get() + r, live);
    std::unique_ptr<uint8_t[]> old = std::exchange(data, std::move(bigger));
    // Storage a reader copies from is freed by that reader once it is done.
    if (reading == old.get()) retired = std::move(old);
    cap = grown;
  }
  r = 0;
  w = live;
}

std::shared_ptr<Stream> Stream::New(std::shared_ptr<yamux::Session> session, uint32_t id,
                                    StreamState state) {
  return std::make_shared<Stream>(Passkey{}, std::move(session), id, state);
}

Stream::Stream(Passkey, std::shared_ptr<yamux::Session> session, uint32_t id, StreamState state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      recv_window_(kInitialStreamWindow),
      send_window_(kInitialStreamWindow),
      control_frame_(std::make_shared<SendFrame>(true)),
      data_frame_(std::make_shared<SendFrame>(true)) {}

Stream::~Stream() {
  // A buffer that a burst grew goes with the stream; what the heap keeps of it goes back soon.
  if (recv_buf_.cap >= kLargeRecvBuffer) base::ReleaseFreedMemorySoon();
}

base::Addr Stream::LocalAddr() const {
  return session_->LocalAddr();
}

base::Addr Stream::RemoteAddr() const {
  return session_->RemoteAddr();
}

base::Error Stream::SetDeadline(base::Time t) {
  (void)SetReadDeadline(t);   // fails only when closed or without deadlines
  (void)SetWriteDeadline(t);  // fails only when closed or without deadlines
  return {};
}

base::Error Stream::SetReadDeadline(base::Time t) {
  read_deadline_.store(base::IsZero(t) ? 0 : base::UnixNano(t));
  RaiseRecv();
  return {};
}

base::Error Stream::SetWriteDeadline(base::Time t) {
  write_deadline_.store(base::IsZero(t) ? 0 : base::UnixNano(t));
  send_notify_.TrySend({});
  return {};
}

bool Stream::Wait(const base::Chan<Empty>& notify, const std::atomic<int64_t>& deadline) {
  // Once the session has ended, its forced close of this stream is what ends the wait; waiting
  // on the shutdown signal again would only spin until then.
  const base::DoneSignal shutdown =
      session_->shutdown_ch().IsClosed() ? base::DoneSignal::Never() : session_->shutdown_ch();
  const int64_t until = deadline.load();
  if (until == 0) {
    base::Select(base::RecvCase(notify), base::DoneCase(shutdown));
    return true;
  }
  const base::Duration left = base::FromUnixNano(until) - session_->clock().Now();
  if (left <= base::Duration::zero()) return false;
  base::Timer timer = base::NewTimer(left, &session_->clock());
  const int fired =
      base::Select(base::RecvCase(notify), base::DoneCase(shutdown), base::RecvCase(timer.C()));
  if (fired == 2) return false;
  timer.Stop();
  return true;
}

base::IoResult Stream::Read(std::span<uint8_t> buf) {
  // Pass the wake-up on to another reader of the stream, whatever the outcome.
  struct PassOn {
    Stream& stream;
    ~PassOn() { stream.RaiseRecv(); }
  } pass_on{*this};
  for (;;) {
    const StreamState seen = state_.load(std::memory_order_acquire);
    if (seen == StreamState::kReset || seen == StreamState::kRemoteClosed ||
        seen == StreamState::kClosed) {
      base::MutexLock state(state_mu_);
      if (state_ == StreamState::kReset) return {0, kErrConnectionReset};
      base::MutexLock recv(recv_mu_);
      // Bytes of a frame still arriving count as buffered, so a Fin that came with data does
      // not end the stream before that data.
      if (recv_buf_.Buffered() == 0 && recv_buf_.reserved == 0) return {0, base::kEOF};
    }
    if (buf.empty()) return {};
    size_t n = 0;
    bool update_due = false;
    if (TakeBuffered(buf, &n, &update_due)) {
      base::Error err;
      if (update_due || FlagsPending()) err = SendWindowUpdate();
      if (err == kErrSessionShutdown) err = {};
      return {n, err};
    }
    if (!Wait(recv_notify_, read_deadline_)) return {0, kErrTimeout};
  }
}

bool Stream::TakeBuffered(std::span<uint8_t> buf, size_t* n, bool* update_due) {
  const uint8_t* from;
  {
    base::MutexLock recv(recv_mu_);
    *n = std::min(buf.size(), recv_buf_.Buffered());
    if (*n == 0) return false;
    sink_held_ = 0;  // what the sink left is the reader's now
    if (recv_buf_.reading) {
      // Another reader is copying: this one copies under the lock.
      std::memcpy(buf.data(), recv_buf_.data.get() + recv_buf_.r, *n);
      recv_buf_.r += *n;
      *update_due = UpdateDueLocked();
      return true;
    }
    from = recv_buf_.data.get() + recv_buf_.r;
    recv_buf_.reading = recv_buf_.data.get();
  }
  // The receive task only appends meanwhile, and moves the bytes to new storage rather than
  // within this one, so the copy needs no lock.
  std::memcpy(buf.data(), from, *n);
  std::unique_ptr<uint8_t[]> retired;
  {
    base::MutexLock recv(recv_mu_);
    recv_buf_.r += *n;
    recv_buf_.reading = nullptr;
    retired = std::move(recv_buf_.retired);
    *update_due = UpdateDueLocked();
  }
  return true;
}

bool Stream::UpdateDueLocked() const {
  const uint32_t max = session_->config().MaxStreamWindowSize;
  const auto buffered = static_cast<uint32_t>(recv_buf_.Buffered() + recv_buf_.reserved);
  return (max - buffered) - recv_window_ >= max / 2;
}

bool Stream::FlagsPending() const {
  const StreamState s = state_.load(std::memory_order_acquire);
  return s == StreamState::kIdle || s == StreamState::kSynReceived;
}

void Stream::RaiseRecv() {
  recv_notify_.TrySend({});
}

void Stream::SetSink(Sink sink) {
  base::MutexLock sink_lock(sink_mu_);
  base::MutexLock recv(recv_mu_);
  sink_ = std::move(sink);
}

bool Stream::ReadableLocked() const {
  const StreamState s = state_.load(std::memory_order_acquire);
  return recv_buf_.Buffered() + recv_buf_.reserved > sink_held_ || s == StreamState::kReset ||
         s == StreamState::kRemoteClosed || s == StreamState::kClosed;
}

base::Error Stream::WaitReadable() {
  for (;;) {
    bool ready = false;
    bool update_due = false;
    {
      // Taking the sink's lock waits out a sink that runs now; none starts once parked_ is off.
      base::MutexLock sink_lock(sink_mu_);
      base::MutexLock recv(recv_mu_);
      parked_ = false;
      ready = ReadableLocked();
      update_due = UpdateDueLocked();
    }
    if (update_due) {
      base::Error err = SendWindowUpdate();
      if (err && err != kErrSessionShutdown) return err;
    }
    if (ready) return {};
    {
      base::MutexLock recv(recv_mu_);
      if (ReadableLocked()) return {};
      parked_ = true;
    }
    if (!Wait(recv_notify_, read_deadline_)) {
      base::MutexLock sink_lock(sink_mu_);
      base::MutexLock recv(recv_mu_);
      parked_ = false;
      // Bytes that came while the deadline passed are read as a read would return them.
      return ReadableLocked() ? base::Error() : kErrTimeout;
    }
  }
}

void Stream::Deliver() {
  base::MutexLock sink_lock(sink_mu_);
  std::span<const uint8_t> waiting;
  const Sink* sink = nullptr;
  {
    base::MutexLock recv(recv_mu_);
    sink = &sink_;
    if (sink_ && parked_ && !recv_buf_.reading && recv_buf_.reserved == 0 &&
        recv_buf_.Buffered() > 0 && !FlagsPending()) {
      waiting = std::span(recv_buf_.data.get() + recv_buf_.r, recv_buf_.Buffered());
    }
  }
  if (waiting.empty()) {
    sink_lock.Unlock();
    RaiseRecv();
    return;
  }
  // The reader waits and only this task appends, so the buffered bytes stay where they are.
  const Taken taken = (*sink)(waiting);
  bool wake = false;
  {
    base::MutexLock recv(recv_mu_);
    recv_buf_.r += std::min(taken.n, recv_buf_.Buffered());
    sink_held_ = taken.wake ? 0 : recv_buf_.Buffered();
    wake = taken.wake || UpdateDueLocked();
    // A woken reader no longer waits here: what arrives before it waits again is its own to
    // read, after what the sink left it.
    if (wake) parked_ = false;
  }
  sink_lock.Unlock();
  if (wake) RaiseRecv();
}

base::IoResult Stream::Write(std::span<const uint8_t> data) {
  base::MutexLock lock(send_mu_);
  size_t total = 0;
  while (total < data.size()) {
    base::IoResult put = WriteFrame(data.subspan(total));
    total += put.n;
    if (put.err) return {total, put.err};
  }
  return {total, {}};
}

base::IoResult Stream::WriteFrame(std::span<const uint8_t> data) {
  for (;;) {
    const StreamState seen = state_.load(std::memory_order_acquire);
    if (seen == StreamState::kLocalClosed || seen == StreamState::kClosed) {
      return {0, kErrStreamClosed};
    }
    if (seen == StreamState::kReset) return {0, kErrConnectionReset};
    const uint32_t window = send_window_.load();
    if (window == 0) {
      if (!Wait(send_notify_, write_deadline_)) return {0, kErrTimeout};
      continue;
    }
    const uint16_t flags = SendFlags();
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(window, data.size()));
    data_frame_->hdr.Encode(kTypeData, flags, id_, n);
    data_frame_->bulk =
        write_class_.Bulk(n, session_->clock().Now(), urgent_.load(std::memory_order_relaxed));
    {
      base::MutexLock body(data_frame_->mu);
      data_frame_->body = data.first(n);
    }
    base::Error err = session_->WaitForSendErr(data_frame_);
    if (err) {
      // The frame may still be queued; it keeps its own copy of the body, and later writes
      // use a fresh one.
      if (err == kErrSessionShutdown || err == kErrConnectionWriteTimeout) {
        data_frame_ = std::make_shared<SendFrame>(true);
      }
      return {0, err};
    }
    send_window_.fetch_sub(n);
    return {n, {}};
  }
}

uint16_t Stream::SendFlags() {
  if (!FlagsPending()) return 0;
  base::MutexLock state(state_mu_);
  switch (state_) {
    case StreamState::kIdle:
      state_ = StreamState::kSynSent;
      return kFlagSyn;
    case StreamState::kSynReceived:
      state_ = StreamState::kEstablished;
      return kFlagAck;
    default:
      return 0;
  }
}

base::Error Stream::SendWindowUpdate() {
  base::MutexLock control(control_mu_);
  const uint16_t flags = SendFlags();
  uint32_t delta = 0;
  {
    base::MutexLock recv(recv_mu_);
    const uint32_t max = session_->config().MaxStreamWindowSize;
    const auto buffered = static_cast<uint32_t>(recv_buf_.Buffered() + recv_buf_.reserved);
    delta = (max - buffered) - recv_window_;
    if (!UpdateDueLocked() && flags == 0) return {};
    recv_window_ += delta;
  }
  control_frame_->hdr.Encode(kTypeWindowUpdate, flags, id_, delta);
  base::Error err = session_->WaitForSendErr(control_frame_);
  if (err == kErrSessionShutdown || err == kErrConnectionWriteTimeout) {
    control_frame_ = std::make_shared<SendFrame>(true);
  }
  return err;
}

base::Error Stream::SendClose() {
  base::MutexLock control(control_mu_);
  const uint16_t flags = SendFlags() | kFlagFin;
  control_frame_->hdr.Encode(kTypeWindowUpdate, flags, id_, 0);
  base::Error err = session_->WaitForSendErr(control_frame_);
  if (err == kErrSessionShutdown || err == kErrConnectionWriteTimeout) {
    control_frame_ = std::make_shared<SendFrame>(true);
  }
  return err;
}

base::Error Stream::Close() {
  bool leaves_table = false;
  {
    base::MutexLock state(state_mu_);
    switch (state_) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kLocalClosed;
        break;
      case StreamState::kRemoteClosed:
        state_ = StreamState::kClosed;
        leaves_table = true;
        break;
      case StreamState::kLocalClosed:
      case StreamState::kClosed:
      case StreamState::kReset:
        return {};
      case StreamState::kIdle:
        return kErrUnhandledState;
    }
    StopCloseTimerLocked();
    const base::Duration timeout = session_->config().StreamCloseTimeout;
    if (!leaves_table && timeout > base::Duration::zero()) {
      // Through the session's gate: a close that ends the session waits for this callback.
      close_timer_ = base::AfterFunc(
          timeout,
          [gate = session_->gate_, weak = weak_from_this()] {
            gate->Run([&weak](yamux::Session&) {
              if (auto self = weak.lock()) self->CloseTimeout();
            });
          },
          &session_->clock(), base::CallbackKind::kMayBlock);
    }
  }
  (void)SendClose();  // fails only once the session is closing
  NotifyWaiting();
  if (leaves_table) session_->CloseStream(id_);
  return {};
}

void Stream::CloseTimeout() {
  ForceClose();
  session_->CloseStream(id_);
  base::MutexLock send(send_mu_);
  Header reset;
  reset.Encode(kTypeWindowUpdate, kFlagRst, id_, 0);
  (void)session_->SendNoWait(reset);  // fails only once the session is closing
}

void Stream::StopCloseTimerLocked() {
  // Dropping the handle releases the callback, which holds this stream.
  if (close_timer_) {
    close_timer_->Stop();
    close_timer_.reset();
  }
}

void Stream::ForceClose() {
  {
    base::MutexLock state(state_mu_);
    state_ = StreamState::kClosed;
    StopCloseTimerLocked();
  }
  NotifyWaiting();
}

void Stream::NotifyWaiting() {
  RaiseRecv();
  send_notify_.TrySend({});
  RaiseEstablish();
}

void Stream::StartOpenTimer(base::Duration timeout) {
  base::MutexLock lock(open_mu_);
  if (established_) return;
  open_timer_ = base::AfterFunc(
      timeout,
      [gate = session_->gate_, weak = weak_from_this()] {
        gate->Run([&weak](yamux::Session& session) {
          // Held to the end: a stream let go of here may hold the last reference to the session.
          auto self = weak.lock();
          if (!self) return;
          {
            base::MutexLock lock(self->open_mu_);
            if (self->established_) return;
            self->open_timer_.reset();
          }
          if (session.IsClosed()) return;
          Logf(session.logger(), "[ERR] yamux: aborted stream open (destination=%s): %v",
               session.RemoteAddr().String(), kErrTimeout);
          (void)session.Close();  // nothing to do if closing fails
        });
      },
      &session_->clock(), base::CallbackKind::kMayBlock);
}

void Stream::RaiseEstablish() {
  base::MutexLock lock(open_mu_);
  established_ = true;
  if (open_timer_) {
    open_timer_->Stop();
    open_timer_.reset();
  }
}

base::Error Stream::ProcessFlagsLocked(uint16_t flags) {
  bool leaves_table = false;
  if (flags & kFlagAck) {
    if (state_ == StreamState::kSynSent) state_ = StreamState::kEstablished;
    RaiseEstablish();
    session_->EstablishStream(id_);
  }
  if (flags & kFlagFin) {
    switch (state_) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        state_ = StreamState::kRemoteClosed;
        NotifyWaiting();
        break;
      case StreamState::kLocalClosed:
        state_ = StreamState::kClosed;
        leaves_table = true;
        NotifyWaiting();
        break;
      default:
        Logf(session_->logger(), "[ERR] yamux: unexpected FIN flag in state %d",
             static_cast<int>(state_.load()));
        return kErrUnexpectedFlag;
    }
  }
  if (flags & kFlagRst) {
    state_ = StreamState::kReset;
    leaves_table = true;
    NotifyWaiting();
  }
  if (leaves_table) {
    StopCloseTimerLocked();
    session_->CloseStream(id_);
  }
  return {};
}

base::Error Stream::IncrSendWindow(const Header& hdr, uint16_t flags) {
  {
    base::MutexLock state(state_mu_);
    if (base::Error err = ProcessFlagsLocked(flags)) return err;
  }
  send_window_.fetch_add(hdr.Length());
  send_notify_.TrySend({});
  return {};
}

base::Error Stream::ReadData(const Header& hdr, uint16_t flags, BufReader& reader) {
  const uint32_t length = hdr.Length();
  uint8_t* dest;
  {
    base::MutexLock state(state_mu_);
    if (base::Error err = ProcessFlagsLocked(flags)) return err;
    if (length == 0) return {};
    // The payload's room is reserved before the state lock goes, so a reader woken by a Fin on
    // this frame sees the bytes coming.
    base::MutexLock recv(recv_mu_);
    if (length > recv_window_) {
      Logf(session_->logger(),
           "[ERR] yamux: receive window exceeded (stream: %d, remain: %d, recv: %d)", id_,
           recv_window_, length);
      return kErrRecvWindowExceeded;
    }
    recv_buf_.Reserve(length);
    recv_buf_.reserved = length;
    recv_window_ -= length;
    dest = recv_buf_.data.get() + recv_buf_.w;
  }
  return FillReserved(reader, dest, length);
}

base::Error Stream::FillReserved(BufReader& reader, uint8_t* dest, size_t length) {
  size_t left = length;
  size_t unraised = 0;
  base::Error failure;
  while (left > 0) {
    // Only this task writes the reserved room, and nothing moves the storage meanwhile, so the
    // payload is read without the lock.
    base::IoResult got = reader.Read(std::span(dest, left));
    dest += got.n;
    if (got.n > 0) {
      {
        base::MutexLock recv(recv_mu_);
        recv_buf_.w += got.n;
        recv_buf_.reserved -= got.n;
      }
      left -= got.n;
      unraised += got.n;
      // A reader is woken (or the sink given the bytes) once the frame is in, and a reader is
      // woken for every kRaiseBytes of a large frame before that; waking it for each small part
      // would cost it a sleep and a wake-up each.
      if (left == 0) {
        Deliver();
      } else if (unraised >= kRaiseBytes) {
        RaiseRecv();
        unraised = 0;
      }
    }
    if (got.err) {
      if (got.err != base::kEOF) failure = got.err;
      break;
    }
  }
  if (left > 0) {
    // The input ended early: what did not come was never received.
    base::MutexLock recv(recv_mu_);
    recv_buf_.reserved = 0;
    recv_window_ += static_cast<uint32_t>(left);
  }
  if (left > 0) RaiseRecv();  // what did come, and the end of the reservation
  if (failure) {
    Logf(session_->logger(), "[ERR] yamux: Failed to read stream data: %v", failure);
    return failure;
  }
  return {};
}

void Stream::Shrink() {
  DropEmptyBuffer();
}

size_t Stream::DropEmptyBuffer() {
  std::unique_ptr<uint8_t[]> dropped;
  size_t cap = 0;
  {
    base::MutexLock recv(recv_mu_);
    if (!recv_buf_.data || recv_buf_.Buffered() != 0 || recv_buf_.reserved != 0) return 0;
    dropped = std::move(recv_buf_.data);
    cap = recv_buf_.cap;
    recv_buf_.cap = recv_buf_.r = recv_buf_.w = 0;
  }
  return cap;  // the storage is freed here, outside the lock
}

}  // namespace qev::yamux
