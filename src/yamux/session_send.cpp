// Writing frames: a frame goes straight to the connection from its sender's task when nothing
// is being written and nothing waits in the queue (bulk only up to a chunk, and only while the
// bound leaves room); otherwise through the queue to the send task, which takes all that waits
// into its schedule each time it writes (send_schedule.h: urgent frames first, a floor for bulk,
// bulk in chunks that streams take in turns). Either way the writer holds write_mu_, and the
// frames of one stream go out in the order they were queued. Also the timers that bound every
// wait for a queued frame.
#include <utility>

#include "base/mutex.h"
#include "base/select.h"
#include "yamux/session.h"

namespace qev::yamux {
namespace {

void Report(SendFrame& frame, const base::Error& err) {
  if (frame.result) frame.result->TrySend(err);  // never waits: a full queue gets nothing
}

}  // namespace

Session::WriteTimer::WriteTimer(Session& session)
    : session_(session), start_(session.clock_->Now()) {}

Session::WriteTimer::~WriteTimer() {
  if (timer_) session_.ReturnTimer(std::move(*timer_));
}

base::Timer& Session::WriteTimer::Armed() {
  if (!timer_) {
    timer_ = session_.TakeTimer();
    timer_->Reset(session_.config_.ConnectionWriteTimeout - session_.clock_->Since(start_));
  }
  return *timer_;
}

base::Timer Session::TakeTimer() {
  {
    base::MutexLock lock(timers_mu_);
    if (!timers_.empty()) {
      base::Timer timer = std::move(timers_.back());
      timers_.pop_back();
      return timer;
    }
  }
  base::Timer timer = base::NewTimer(std::chrono::hours(1000000), clock_);
  timer.Stop();
  return timer;
}

void Session::ReturnTimer(base::Timer timer) {
  timer.Stop();  // also takes back an expiry nobody received
  base::MutexLock lock(timers_mu_);
  timers_.push_back(std::move(timer));
}

base::Error Session::Enqueue(const SendFramePtr& frame, WriteTimer& timer) {
  // Counted before it can be in the queue, so that no frame written by its own sender from now
  // on goes out ahead of it.
  queued_.fetch_add(1, std::memory_order_acq_rel);
  if (send_ch_.TrySend(frame)) return {};
  switch (base::Select(base::SendCase(send_ch_, frame), base::DoneCase(shutdown_ch_),
                       base::RecvCase(timer.Armed().C()))) {
    case 0:
      return {};
    case 1:
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      return kErrSessionShutdown;
    default:
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      return kErrConnectionWriteTimeout;
  }
}

base::Error Session::WaitWritten(const SendFramePtr& frame, WriteTimer& timer) {
  if (std::optional<base::Error> done = frame->result->TryRecv()) return *done;
  std::optional<base::Error> result;
  const int fired = base::Select(base::RecvCase(*frame->result, &result),
                                 base::DoneCase(shutdown_ch_), base::RecvCase(timer.Armed().C()));
  if (fired == 0) return result.value_or(base::Error{});
  // A result that came meanwhile wins over the shutdown or time-out: the frame was written.
  if (std::optional<base::Error> done = frame->result->TryRecv()) return *done;
  frame->KeepBody();
  return fired == 1 ? kErrSessionShutdown : kErrConnectionWriteTimeout;
}

base::Error Session::WaitForSendErr(const SendFramePtr& frame) {
  if (IsClosed()) return kErrSessionShutdown;
  if (std::optional<base::Error> done = TryWriteNow(*frame)) return *done;
  // One time limit bounds both the wait for room in the queue and the wait for the write.
  WriteTimer timer(*this);
  base::Error err = Enqueue(frame, timer);
  if (!err) err = WaitWritten(frame, timer);
  return err;
}

std::optional<base::Error> Session::TryWriteNow(SendFrame& frame) {
  if (queued_.load(std::memory_order_acquire) != 0) return std::nullopt;
  if (!write_mu_.TryLock()) return std::nullopt;
  base::MutexLock lock(write_mu_, std::adopt_lock);
  if (queued_.load(std::memory_order_acquire) != 0) return std::nullopt;
  if (IsClosed()) return kErrSessionShutdown;
  // Bulk larger than a chunk, and bulk that the connection has no room for, waits in the queue,
  // where the send task cuts it into chunks and lets it go once there is room: a frame that
  // comes meanwhile waits behind at most one chunk.
  if (frame.bulk && (frame.body.size() > schedule_.ChunkBody() || BulkRoom() == 0)) {
    return std::nullopt;
  }
  // The frame is in no queue, so its body is the sender's alone and is written from its buffer.
  const std::span<const uint8_t> body = std::exchange(frame.body, {});
  size_t put = 0;
  base::Error err;
  const base::Time began = clock_->Now();
  if (body.size() <= kJoinedBodyMax) {
    out_.assign(frame.hdr.Bytes().begin(), frame.hdr.Bytes().end());
    out_.insert(out_.end(), body.begin(), body.end());
    base::IoResult r = conn_->Write(out_);
    put = r.n;
    err = r.err;
  } else {
    base::IoResult r = conn_->Write(frame.hdr.Bytes());
    put = r.n;
    err = r.err;
    if (!err) {
      r = conn_->Write(body);
      put += r.n;
      err = r.err;
    }
  }
  Wrote(put, began);
  lock.Unlock();
  if (!err) return base::Error{};
  // A write that failed because the session was closed meanwhile counts as never begun.
  if (IsClosed()) return kErrSessionShutdown;
  LogWriteFailure(put, err);
  ExitErr(err);
  return err;
}

void Session::LogWriteFailure(size_t put, const base::Error& err) {
  if (put < kHeaderSize) {
    Logf(*logger_, "[ERR] yamux: Failed to write header: %v", err);
  } else {
    Logf(*logger_, "[ERR] yamux: Failed to write body: %v", err);
  }
}

base::Error Session::SendNoWait(const Header& hdr) {
  auto frame = std::make_shared<SendFrame>(false);
  frame->hdr = hdr;
  WriteTimer timer(*this);
  return Enqueue(frame, timer);
}

base::Error Session::SendAndWaitQuietly(const Header& hdr) {
  auto frame = std::make_shared<SendFrame>(true);
  frame->hdr = hdr;
  WriteTimer timer(*this);
  base::Error err = Enqueue(frame, timer);
  if (!err) (void)WaitWritten(frame, timer);  // quiet: only the enqueue is reported
  return err;
}

uint64_t Session::BulkRoom() {
  if (!config_.SendProbe) return UINT64_MAX;
  const base::Time now = clock_->Now();
  if (std::optional<uint64_t> room = bulk_bound_.Recent(now)) return *room;
  return bulk_bound_.Room(config_.SendProbe->Sample(), now);
}

void Session::Wrote(size_t n, base::Time began) {
  if (config_.SendProbe) {
    bulk_bound_.Wrote(n);
  } else if (clock_->Since(began) >= kWaitedWrite) {
    writes_wait_until_ = clock_->Now() + kWritesWaitFor;
  }
}

bool Session::WritesWait() const {
  return !base::IsZero(writes_wait_until_) && clock_->Now() < writes_wait_until_;
}

void Session::SendLoop() {
  base::Error err;
  bool held = false;           // the last write left bulk that the bound keeps back
  base::Duration hold_wait{};  // how long to wait before looking again, when held
  std::optional<base::Timer> hold;
  while (!err && !shutdown_ch_.IsClosed()) {
    if (schedule_.Empty() || held) {
      std::optional<SendFramePtr> ready = send_ch_.TryRecv();
      if (!ready && held) {
        // Looks again after a short while, or at once for a new frame (it may be urgent).
        if (!hold) hold = base::NewTimer(hold_wait, clock_);
        hold->Reset(hold_wait);
        held_waiting_.store(true);
        const int fired = base::Select(base::RecvCase(send_ch_, &ready),
                                       base::DoneCase(shutdown_ch_), base::RecvCase(hold->C()));
        held_waiting_.store(false);
        if (fired == 1 || (fired == 0 && !ready)) break;
      } else if (!ready) {
        if (base::Select(base::RecvCase(send_ch_, &ready), base::DoneCase(shutdown_ch_)) == 1) {
          break;
        }
        if (!ready) break;
      }
      if (ready) schedule_.Add(std::move(*ready));
    }
    err = SendScheduled(held, hold_wait);
  }
  if (hold) hold->Stop();
  send_done_.Close();
  if (err) ExitErr(err);
}

base::Error Session::SendScheduled(bool& held, base::Duration& hold_wait) {
  held = false;
  base::IoResult put;
  {
    base::MutexLock lock(write_mu_);
    // A direct write may have held the connection until the session closed it.
    if (IsClosed()) return {};
    // Everything that came while the connection was busy takes its place in the order first, so
    // that an urgent frame queued meanwhile goes out in this write, however many frames wait.
    while (std::optional<SendFramePtr> more = send_ch_.TryRecv()) schedule_.Add(std::move(*more));
    out_.clear();
    pieces_.clear();
    // Without a probe nothing says how much the connection takes before a write waits (a KCP
    // window, a full socket buffer): once writes wait, one chunk per write, so that an urgent
    // frame queued meanwhile waits for that chunk alone.
    const uint64_t room = !schedule_.BulkWaiting() ? UINT64_MAX
                          : config_.SendProbe      ? BulkRoom()
                          : WritesWait()           ? 1
                                                   : UINT64_MAX;
    schedule_.Next(out_, pieces_, kBatchBytes, room);
    held = room == 0;
    if (held) hold_wait = bulk_bound_.HoldWait();
    if (out_.empty()) return {};
    const base::Time began = clock_->Now();
    put = conn_->Write(out_);
    Wrote(put.n, began);
    written_.swap(pieces_);
    // A write that a large urgent frame made big does not keep its memory for the session's life.
    if (out_.capacity() > kOutKept) out_ = {};
  }
  // The senders hear of their frames with the connection free, so that one woken may write its
  // next frame itself. The frames finished leave the count before: a sender that has its result
  // may write its next frame directly, as nothing it queued waits any more.
  uint32_t finished = 0;
  for (const SendSchedule::Piece& piece : written_) finished += piece.last ? 1 : 0;
  queued_.fetch_sub(finished, std::memory_order_acq_rel);
  size_t begin = 0;
  for (SendSchedule::Piece& piece : written_) {
    if (put.n >= piece.end) {
      if (piece.last) Report(*piece.frame, {});
    } else {
      if (put.n >= begin) LogWriteFailure(put.n - begin, put.err);
      Report(*piece.frame, put.err);
    }
    begin = piece.end;
  }
  written_.clear();  // the frames go back to their senders now, not at the next write
  return put.err;
}

}  // namespace qev::yamux
