// The process-wide non-cryptographic random source: jitter of retry waits and the like. Never
// for keys, nonces or identifiers that must not be guessed (crypto/ has those).
//
// By default every thread draws from an engine of its own, seeded from std::random_device. A
// test installs a fixed or scripted source with `ScopedRandomSource`; while it is installed,
// every draw of every thread comes from it (one at a time), and its destruction restores the
// source before it. Scoped sources nest.
//
//   ScopedRandomSource half([] { return Uint64ForFloat64(0.5); });  // RandomFloat64() == 0.5
//
// All functions are safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>

namespace qev::base {

// 64 random bits.
uint64_t RandomUint64();
// A uniform fraction in [0, 1), from 53 random bits.
double RandomFloat64();
// A uniform integer in [0, n). n must be positive; anything else is a programming error and ends
// the process with a message.
int64_t RandomIntn(int64_t n);

// The source value from which RandomFloat64 gives r (r in [0, 1), rounded down to 53 bits).
uint64_t Uint64ForFloat64(double r);

class ScopedRandomSource {
 public:
  // Installs `next` as the source of RandomUint64 (and so of everything built on it).
  explicit ScopedRandomSource(std::function<uint64_t()> next);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  friend uint64_t RandomUint64();
  std::function<uint64_t()> next_;
  ScopedRandomSource* previous_;
};

}  // namespace qev::base
