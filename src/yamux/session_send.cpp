// The session's send queue, send task and the timers that bound every wait for a write.
#include <cstring>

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
    std::lock_guard lock(timers_mu_);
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
  std::lock_guard lock(timers_mu_);
  timers_.push_back(std::move(timer));
}

base::Error Session::Enqueue(const SendFramePtr& frame, WriteTimer& timer) {
  if (send_ch_.TrySend(frame)) return {};
  switch (base::Select(base::SendCase(send_ch_, frame), base::DoneCase(shutdown_ch_),
                       base::RecvCase(timer.Armed().C()))) {
    case 0:
      return {};
    case 1:
      return kErrSessionShutdown;
    default:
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
  // One time limit bounds both the wait for room in the queue and the wait for the write.
  WriteTimer timer(*this);
  base::Error err = Enqueue(frame, timer);
  if (!err) err = WaitWritten(frame, timer);
  return err;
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
  if (!err) WaitWritten(frame, timer);
  return err;
}

void Session::SendLoop() {
  // One body buffer for the whole session, as large as the largest body so far.
  std::unique_ptr<uint8_t[]> body;
  size_t body_cap = 0;
  base::Error err;
  while (!err && !shutdown_ch_.IsClosed()) {
    std::optional<SendFramePtr> ready = send_ch_.TryRecv();
    if (!ready &&
        base::Select(base::RecvCase(send_ch_, &ready), base::DoneCase(shutdown_ch_)) == 1) {
      break;
    }
    if (!ready) break;
    err = SendOne(**ready, body, body_cap);
  }
  send_done_.Close();
  if (err) ExitErr(err);
}

base::Error Session::SendOne(SendFrame& frame, std::unique_ptr<uint8_t[]>& body, size_t& body_cap) {
  base::IoResult put = conn_->Write(frame.hdr.Bytes());
  if (put.err) {
    Logf(*logger_, "[ERR] yamux: Failed to write header: %v", put.err);
    Report(frame, put.err);
    return put.err;
  }
  size_t n = 0;
  {
    // The body is copied out so that the frame's lock is not held while writing, and a writer
    // that gives up meanwhile can return at once.
    std::lock_guard lock(frame.mu);
    n = frame.body.size();
    if (n > 0) {
      if (n > body_cap) {
        body.reset(new uint8_t[n]);
        body_cap = n;
      }
      std::memcpy(body.get(), frame.body.data(), n);
      frame.body = {};
    }
  }
  if (n > 0) {
    put = conn_->Write(std::span(body.get(), n));
    if (put.err) {
      Logf(*logger_, "[ERR] yamux: Failed to write body: %v", put.err);
      Report(frame, put.err);
      return put.err;
    }
  }
  Report(frame, {});
  return {};
}

}  // namespace qev::yamux
