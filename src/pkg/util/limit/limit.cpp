/*
 * Callers subtract their tokens from one shared balance under a lock and then wait, outside it,
 * until the refill has covered their debt. The reader and writer cut their buffers to the burst
 * first, so a single payment never exceeds what `WaitN` accepts.
 */
#include "pkg/util/limit/limit.h"
#include "base/mutex.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/timer.h"

namespace qev::util::limit {

// `last_` reads `clock_`, so `clock_` must stay declared before it in the class.
Limiter::Limiter(double rate, int64_t burst, base::Clock* clock)
    : rate_(rate),
      burst_(burst),
      clock_(base::ClockOrReal(clock)),
      tokens_(static_cast<double>(burst)),
      last_(clock_.Now()) {}

base::Error Limiter::WaitN(int64_t n) {
  if (n <= 0) return {};
  if (n > burst_) {
    return base::Errorf("limiter: wait of %d tokens exceeds the burst of %d", n, burst_);
  }
  base::Duration wait{};
  {
    base::MutexLock lock(mu_);
    base::Time now = clock_.Now();
    if (now > last_) {
      double refill = std::chrono::duration<double>(now - last_).count() * rate_;
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + refill);
      last_ = now;
    }
    // Taken now, paid for by the refill still to come: later callers queue behind this one.
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      // Rounded up so that the timer does not fire early: at 1024 tokens per second, a balance of
      // -952 gives 929,687,500 ns.
      wait = base::Duration(static_cast<int64_t>(std::ceil(-tokens_ / rate_ * 1e9)));
    }
  }
  // The lock is released by now, so other callers can take their place in the queue meanwhile.
  if (wait > base::Duration::zero()) base::NewTimer(wait, &clock_).C().Recv();
  return {};
}

LimiterPtr NewBandwidthLimiter(int64_t n, base::Clock* clock) {
  return std::make_shared<Limiter>(static_cast<double>(n), n, clock);
}

base::Error invalidBurstError(int64_t burst) {
  return base::Errorf("invalid limiter burst: %d", burst);
}

base::IoResult Reader::Read(std::span<uint8_t> buf) {
  int64_t burst = limiter_->Burst();
  if (burst <= 0) return {0, buf.empty() ? base::Error{} : invalidBurstError(burst)};
  // Cut before reading, because bytes already read could not be paid for in one `WaitN` above the
  // burst.
  if (buf.size() > static_cast<uint64_t>(burst)) buf = buf.first(static_cast<size_t>(burst));
  base::IoResult r = r_->Read(buf);
  if (r.err) return r;  // bytes that came with a failure are not paid for
  return {r.n, limiter_->WaitN(static_cast<int64_t>(r.n))};
}

base::IoResult Writer::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  int64_t burst = limiter_->Burst();
  if (burst <= 0) return {0, invalidBurstError(burst)};
  size_t total = 0;
  for (size_t off = 0; off < data.size();) {
    std::span<const uint8_t> chunk =
        data.subspan(off, std::min(data.size() - off, static_cast<size_t>(burst)));
    if (base::Error err = limiter_->WaitN(static_cast<int64_t>(chunk.size()))) return {total, err};
    base::IoResult w = w_->Write(chunk);
    // Counted before the checks, so the caller learns how much was accepted even when the write
    // fails or falls short.
    total += w.n;
    if (w.err) return {total, w.err};
    if (w.n < chunk.size()) return {total, base::kErrShortWrite};
    off += chunk.size();
  }
  return {total, {}};
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<base::Reader> r, LimiterPtr limiter) {
  return std::make_shared<Reader>(std::move(r), std::move(limiter));
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::Writer> w, LimiterPtr limiter) {
  return std::make_shared<Writer>(std::move(w), std::move(limiter));
}

}  // namespace qev::util::limit
