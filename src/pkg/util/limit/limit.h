// Bandwidth limits of work connections: a token bucket shared by every connection of a proxy,
// and a reader and writer that pay for their bytes with its tokens (one token per byte).
//
// `Limiter` refills continuously at its rate up to its burst and starts full. `WaitN` takes n
// tokens (n not above the burst), waiting as long as the refill needs; the waits of several
// tasks are served in the order they asked, each blocking only its own task.
//
// `Reader` reads first and pays afterwards: one call hands out at most burst bytes, and bytes
// that come with an error are not paid for. `Writer` pays first and then writes, in chunks of at
// most burst bytes. A burst of zero or below is refused with "invalid limiter burst: %d".
//
// The limiter is safe from any number of tasks at once; a Reader or Writer serves one task at a
// time. Each keeps its limiter and stream alive. Time comes from the clock given at creation
// (the real clock by default), which must outlive the limiter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/time.h"

namespace qev::util::limit {

class Limiter {
 public:
  // `rate` tokens per second, a bucket of `burst` tokens, full at the start.
  Limiter(double rate, int64_t burst, base::Clock* clock = nullptr);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  int64_t Burst() const { return burst_; }
  // Takes n tokens once they are there. n above the burst fails at once; n of 0 or below takes
  // nothing.
  base::Error WaitN(int64_t n);

 private:
  const double rate_;
  const int64_t burst_;
  base::Clock& clock_;
  base::Mutex mu_;
  double tokens_ GUARDED_BY(mu_);    // may go below zero: tokens promised to waiters ahead
  base::Time last_ GUARDED_BY(mu_);  // when tokens_ was brought up to date
};
using LimiterPtr = std::shared_ptr<Limiter>;

// A limiter of n bytes per second with a burst of n (n must be positive).
LimiterPtr NewBandwidthLimiter(int64_t n, base::Clock* clock = nullptr);

// "invalid limiter burst: <burst>".
base::Error invalidBurstError(int64_t burst);

class Reader final : public base::Reader {
 public:
  Reader(std::shared_ptr<base::Reader> r, LimiterPtr limiter)
      : r_(std::move(r)), limiter_(std::move(limiter)) {}
  base::IoResult Read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<base::Reader> r_;
  LimiterPtr limiter_;
};

class Writer final : public base::Writer {
 public:
  Writer(std::shared_ptr<base::Writer> w, LimiterPtr limiter)
      : w_(std::move(w)), limiter_(std::move(limiter)) {}
  base::IoResult Write(std::span<const uint8_t> data) override;

 private:
  std::shared_ptr<base::Writer> w_;
  LimiterPtr limiter_;
};

std::shared_ptr<Reader> NewReader(std::shared_ptr<base::Reader> r, LimiterPtr limiter);
std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::Writer> w, LimiterPtr limiter);

}  // namespace qev::util::limit
