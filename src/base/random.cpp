/*
 * Draws 64-bit numbers from a per-thread engine or, while one is installed, from a test source.
 * RandomUint64 makes that choice, and the float and bounded draws are computed from its result, so
 * a script drives them too. Installed sources form a stack linked through previous_, with current
 * as its top.
 */
#include "base/random.h"
#include "base/mutex.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace qev::base {

namespace {

// xoshiro256**: small, fast and good enough for jitter; one per thread.
class Engine {
 public:
  Engine() {
    std::random_device device;
    for (uint64_t& word : s_) {
      word = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    // An all-zero state would stay zero and yield only zeros.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// The installed test sources. `installed` lets the common path skip the lock. The mutex is
// constant-initialised, so it is ready before any static constructor draws a number.
base::Mutex source_mu;
std::atomic<bool> installed{false};
ScopedRandomSource* current GUARDED_BY(source_mu) = nullptr;

}  // namespace

ScopedRandomSource::ScopedRandomSource(std::function<uint64_t()> next) : next_(std::move(next)) {
  base::MutexLock lock(source_mu);
  previous_ = current;
  current = this;
  installed.store(true, std::memory_order_release);
}

// Scopes must end in reverse order of construction, since this puts back previous_ without looking
// at current.
ScopedRandomSource::~ScopedRandomSource() {
  base::MutexLock lock(source_mu);
  current = previous_;
  installed.store(current != nullptr, std::memory_order_release);
}

uint64_t RandomUint64() {
  if (installed.load(std::memory_order_acquire)) {
    base::MutexLock lock(source_mu);
    // Checked again under the lock, as the last source may have gone since the load.
    if (current) return current->next_();
  }
  thread_local Engine engine;
  return engine.Next();
}

double RandomFloat64() {
  return static_cast<double>(RandomUint64() >> 11) * 0x1.0p-53;
}

int64_t RandomIntn(int64_t n) {
  if (n <= 0) {
    std::fprintf(stderr, "fatal: RandomIntn: the bound %lld is not positive\n",
                 static_cast<long long>(n));
    std::abort();
  }
  // Lemire's multiply-and-reject: unbiased, and rarely divides.
  const uint64_t bound = static_cast<uint64_t>(n);
  unsigned __int128 m = static_cast<unsigned __int128>(RandomUint64()) * bound;
  uint64_t low = static_cast<uint64_t>(m);
  // Low words under 2^64 mod bound are redrawn to remove the bias. With bound 10 that threshold is
  // 6: a draw of 0 gives low 0 and is repeated, while the largest draw gives 9. The threshold is
  // below bound, so a larger low needs no division.
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(RandomUint64()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(m >> 64);
}

uint64_t Uint64ForFloat64(double r) {
  if (!(r > 0)) return 0;
  // Scaling 1.0 would give 2^53, whose only set bit the shift would push out, leaving 0.
  if (r >= 1) r = std::nextafter(1.0, 0.0);
  return static_cast<uint64_t>(r * 0x1.0p53) << 11;
}

}  // namespace qev::base
