// Cryptographically strong random bytes from the operating system (through libsodium).
//
// RandomBytes is safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace qev::base::crypto {

// Fills `out` with random bytes. Fails only when the system's random source cannot be opened.
Error RandomBytes(std::span<uint8_t> out);

// Test hook: while it lives, RandomBytes fills from `fill` instead of the system source, so
// that tests can pin the bytes of nonces and IVs. Install it before other threads draw random
// bytes and keep one at a time.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(std::function<void(std::span<uint8_t>)> fill);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  std::function<void(std::span<uint8_t>)> fill_;
};

}  // namespace qev::base::crypto
