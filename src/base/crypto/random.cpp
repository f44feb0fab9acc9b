/*
 * Fills buffers from libsodium unless an override is installed, which is checked first and so
 * works without libsodium being started.
 */
#include "base/crypto/random.h"

#include <sodium.h>

#include <atomic>

#include "base/crypto/sodium_ready.h"

namespace qev::base::crypto {

namespace {
std::atomic<const std::function<void(std::span<uint8_t>)>*> g_override{nullptr};
}  // namespace

bool SodiumReady() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Error RandomBytes(std::span<uint8_t> out) {
  if (auto* fill = g_override.load(std::memory_order_acquire)) {
    (*fill)(out);
    return {};
  }
  if (!SodiumReady()) return NewError("crypto: random source unavailable");
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return {};
}

ScopedRandomSource::ScopedRandomSource(std::function<void(std::span<uint8_t>)> fill)
    : fill_(std::move(fill)) {
  // Only the member's address is published, so this object must outlive its use.
  g_override.store(&fill_, std::memory_order_release);
}

ScopedRandomSource::~ScopedRandomSource() {
  g_override.store(nullptr, std::memory_order_release);
}

}  // namespace qev::base::crypto
