#include "vantik/io/io.h"
#include "base/mutex.h"

#include <utility>

#include "base/task.h"
#include "vantik/crypto/crypto.h"
#include "vantik/pool/buf.h"
#include "vantik/pool/snappy.h"

namespace qev::vantik::io {

base::Error ReadWriteCloser::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  return close_fn_ ? close_fn_() : base::Error{};
}

std::shared_ptr<ReadWriteCloser> WrapReadWriteCloser(std::shared_ptr<base::Reader> r,
                                                     std::shared_ptr<base::Writer> w,
                                                     CloseFn close_fn) {
  return std::make_shared<ReadWriteCloser>(std::move(r), std::move(w), std::move(close_fn));
}

namespace {

// Reads that wait hold no pooled buffer: they go to this much room on the task's stack.
constexpr size_t kWaitBufferSize = 1024;
// The most bytes a copy's sink writes for it; more go to the copy's task.
constexpr size_t kSinkBytes = 4096;

// Copies src into dst until src ends; returns the bytes written and the error that ended it
// (none at end of stream). Data that comes with the end of stream is written first.
//
// A copy that waits for its source holds no pooled buffer, so that an idle connection keeps
// none: after a read that did not fill the pooled buffer (the source had nothing more for now)
// the buffer goes back to the pool, and the next read, which may wait for long, goes to a small
// buffer on the stack; a small read that fills it takes a pooled buffer for what follows.
//
// When src can hand what it receives to a sink on its receiving task and dst can write without
// waiting (a multiplexer stream copied to a socket), the bytes that come while the copy waits go
// from src's receiving task straight into dst, as far as dst takes them at once; this task is
// woken only for the rest, which it writes as usual, in order, before it waits again. Only small
// arrivals go that way (requests, replies, game traffic, whose latency is a wake-up less): a
// larger one (above kSinkBytes) is bulk, which this task writes while the receiving task reads
// what follows.
base::CopyResult CopyDirection(base::Conn& dst, base::Conn& src) {
  uint8_t wait_buf[kWaitBufferSize];
  std::vector<uint8_t> buf;  // pooled, while data flows
  base::CopyResult result;
  auto* const sinkable = dynamic_cast<base::SinkConn*>(&src);
  auto* const direct = sinkable ? dynamic_cast<base::TryWriter*>(&dst) : nullptr;
  int64_t sunk = 0;  // written by the sink; seen here once WaitReadable returns
  if (direct) {
    sinkable->SetSink([direct, &sunk](std::span<const uint8_t> waiting) {
      if (waiting.size() > kSinkBytes) return base::SinkConn::Taken{0, true};
      const size_t n = direct->TryWrite(waiting);
      sunk += static_cast<int64_t>(n);
      return base::SinkConn::Taken{n, n < waiting.size()};
    });
  }
  for (;;) {
    if (direct) {
      if (base::Error err = sinkable->WaitReadable()) {
        result.err = err;
        break;
      }
    }
    const std::span<uint8_t> into = buf.empty() ? std::span<uint8_t>(wait_buf) : std::span(buf);
    base::IoResult r = src.Read(into);
    if (r.n > 0) {
      base::IoResult w = dst.Write(std::span<const uint8_t>(into.data(), r.n));
      result.n += static_cast<int64_t>(w.n);
      if (!w.err && w.n < r.n) w.err = base::kErrShortWrite;
      if (w.err) {
        result.err = w.err;
        break;
      }
    }
    if (r.err) {
      if (!base::Is(r.err, base::kEOF)) result.err = r.err;
      break;
    }
    if (buf.empty() && r.n == into.size()) {
      buf = pool::GetBuf(kJoinBufferSize);
    } else if (!buf.empty() && r.n < into.size()) {
      pool::PutBuf(std::exchange(buf, {}));
    }
  }
  if (!buf.empty()) pool::PutBuf(std::move(buf));
  if (direct) {
    sinkable->SetSink(nullptr);  // waits out a sink that runs, which uses this frame
    result.n += sunk;
  }
  return result;
}

}  // namespace

JoinResult Join(base::ConnPtr a, base::ConnPtr b) {
  // Each direction, once ended, closes its source and then its destination, so the first to end
  // ends the other as well.
  auto pipe = [](base::Conn& dst, base::Conn& src) {
    base::CopyResult r = CopyDirection(dst, src);
    (void)src.Close();  // nothing to do if closing fails
    (void)dst.Close();  // nothing to do if closing fails
    return r;
  };
  base::CopyResult in;
  base::TaskResult started =
      base::TryGo([&] { in = pipe(*a, *b); }, {.small = true, .purpose = "copy of a connection"});
  if (started.err) {
    (void)a->Close();  // nothing to do if closing fails
    (void)b->Close();  // nothing to do if closing fails
    return JoinResult{0, 0, {started.err}};
  }
  base::CopyResult out = pipe(*b, *a);
  started.task.Join();
  JoinResult result{in.n, out.n, {}};
  if (in.err) result.errs.push_back(in.err);
  if (out.err) result.errs.push_back(out.err);
  return result;
}

StreamResult WithEncryption(base::ConnPtr s, std::string_view key) {
  std::unique_ptr<crypto::Writer> w;
  if (base::Error err = crypto::NewWriter(*s, key, &w)) return {nullptr, err};
  std::shared_ptr<crypto::Writer> writer(std::move(w));
  std::shared_ptr<crypto::Reader> reader = crypto::NewReader(*s, key);
  return {WrapReadWriteCloser(std::move(reader), std::move(writer), [s] { return s->Close(); }),
          {}};
}

namespace {

// The pooled Snappy reader and writer of one compressed stream, until recycled.
class PooledSnappy final : public base::Reader, public base::Writer {
 public:
  explicit PooledSnappy(const base::ConnPtr& s)
      : r_(pool::GetSnappyReader(s.get())), w_(pool::GetSnappyWriter(s.get())) {}
  ~PooledSnappy() override { Recycle(); }

  base::IoResult Read(std::span<uint8_t> buf) override {
    return r_ ? r_->Read(buf) : base::IoResult{0, base::kErrClosed};
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    return w_ ? w_->Write(data) : base::IoResult{0, base::kErrClosed};
  }
  void Recycle() {
    if (r_) pool::PutSnappyReader(std::move(r_));
    if (w_) pool::PutSnappyWriter(std::move(w_));
  }

 private:
  std::unique_ptr<platform::snappy::Reader> r_;
  std::unique_ptr<platform::snappy::Writer> w_;
};

}  // namespace

CompressedStream WithCompressionFromPool(base::ConnPtr s) {
  auto codec = std::make_shared<PooledSnappy>(s);
  base::ConnPtr stream = WrapReadWriteCloser(codec, codec, [s] { return s->Close(); });
  return {std::move(stream), [codec] { codec->Recycle(); }};
}

}  // namespace qev::vantik::io
