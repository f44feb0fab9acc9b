#include "base/pipe.h"
#include "base/mutex.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qev::base {
namespace {

// Everything both ends share. End i writes into dir[i]; end 1 - i reads from it.
struct PipeState {
  struct Offer {
    const uint8_t* data = nullptr;  // the blocked writer's bytes not yet taken
    size_t left = 0;
  };

  base::Mutex mu;
  std::condition_variable cv;  // any change of the fields below
  Offer dir[2] GUARDED_BY(mu);
  bool closed[2] GUARDED_BY(mu) = {false, false};
  Time read_deadline[2] GUARDED_BY(mu);
  Time write_deadline[2] GUARDED_BY(mu);
  // One Write at a time per end, so writes never interleave; taken before mu (an array of
  // locks cannot state the order to the analysis).
  base::Mutex write_mu[2];

  // Waits for a change, until `deadline` when there is one.
  void Wait(MutexLock& lock, Time deadline) REQUIRES(mu) {
    if (IsZero(deadline)) {
      cv.wait(lock.Native());
    } else {
      cv.wait_until(lock.Native(), deadline);
    }
  }
};

bool Passed(Time deadline) {
  return !IsZero(deadline) && Now() >= deadline;
}

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeState> state, int end) : s_(std::move(state)), end_(end) {}
  ~PipeConn() override { (void)Close(); }  // nothing to do if closing fails

  IoResult Read(std::span<uint8_t> buf) override {
    base::MutexLock lock(s_->mu);
    PipeState::Offer& in = s_->dir[1 - end_];
    for (;;) {
      if (s_->closed[end_]) return {0, kErrClosedPipe};
      if (s_->closed[1 - end_]) return {0, kEOF};
      if (Passed(s_->read_deadline[end_])) return {0, kErrTimeout};
      if (buf.empty()) return {0, {}};
      if (in.left > 0) {
        size_t n = std::min(buf.size(), in.left);
        std::memcpy(buf.data(), in.data, n);
        in.data += n;
        in.left -= n;
        s_->cv.notify_all();
        return {n, {}};
      }
      s_->Wait(lock, s_->read_deadline[end_]);
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    base::MutexLock serial(s_->write_mu[end_]);
    base::MutexLock lock(s_->mu);
    PipeState::Offer& out = s_->dir[end_];
    if (Error err = WriteState()) return {0, err};
    if (data.empty()) return {0, {}};
    out = {data.data(), data.size()};
    s_->cv.notify_all();
    for (;;) {
      if (out.left == 0) {
        out.data = nullptr;
        return {data.size(), {}};
      }
      if (Error err = WriteState()) {
        // Take back what no reader has taken: the caller's buffer is only ours until we return.
        size_t n = data.size() - out.left;
        out = {};
        return {n, err};
      }
      s_->Wait(lock, s_->write_deadline[end_]);
    }
  }

  Error Close() override {
    base::MutexLock lock(s_->mu);
    s_->closed[end_] = true;
    s_->cv.notify_all();
    return {};
  }
  Addr LocalAddr() const override { return Addr("pipe", "pipe"); }
  Addr RemoteAddr() const override { return Addr("pipe", "pipe"); }
  Error SetReadDeadline(Time t) override { return SetDeadlineOf(/*read=*/true, t); }
  Error SetWriteDeadline(Time t) override { return SetDeadlineOf(/*read=*/false, t); }

 private:
  // Why a write may not go on, if it may not.
  Error WriteState() const REQUIRES(s_->mu) {
    if (s_->closed[end_] || s_->closed[1 - end_]) return kErrClosedPipe;
    if (Passed(s_->write_deadline[end_])) return kErrTimeout;
    return {};
  }
  // Sets this end's read or write deadline.
  Error SetDeadlineOf(bool read, Time t) EXCLUDES(s_->mu) {
    base::MutexLock lock(s_->mu);
    if (s_->closed[end_] || s_->closed[1 - end_]) return kErrClosedPipe;
    (read ? s_->read_deadline : s_->write_deadline)[end_] = t;
    s_->cv.notify_all();
    return {};
  }

  std::shared_ptr<PipeState> s_;
  const int end_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> NewPipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<PipeConn>(state, 0), std::make_shared<PipeConn>(state, 1)};
}

}  // namespace qev::base
