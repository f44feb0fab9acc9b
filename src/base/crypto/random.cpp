#include "base/crypto/random.h"

#include <sodium.h>

namespace qev::base::crypto {

namespace {
// sodium_init is idempotent and thread-safe; it returns -1 only when no entropy source exists.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}
}  // namespace

Error RandomBytes(std::span<uint8_t> out) {
  if (!SodiumReady()) return NewError("crypto: random source unavailable");
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return {};
}

}  // namespace qev::base::crypto
