// Message digests and keyed digests: MD4, MD5, SHA-1, SHA-256, HMAC-MD5 and HMAC-SHA256.
//
// Every function is a pure computation over its input and may be called from any number of
// threads at once. The incremental `Sha256` hasher is a plain value: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace qev::base::crypto {

using Md4Digest = std::array<uint8_t, 16>;
using Md5Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Md4Digest MD4(std::span<const uint8_t> data);
Md5Digest MD5(std::span<const uint8_t> data);
inline Md5Digest MD5(std::string_view data) {
  return MD5(AsBytes(data));
}
Sha1Digest SHA1(std::span<const uint8_t> data);
Sha256Digest SHA256(std::span<const uint8_t> data);
inline Sha256Digest SHA256(std::string_view data) {
  return SHA256(AsBytes(data));
}

Md5Digest HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
Sha256Digest HmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Lower-case hexadecimal text of `data` (two digits a byte).
std::string HexEncode(std::span<const uint8_t> data);

// The lower-case hexadecimal MD5 of `data` (32 characters).
std::string MD5Hex(std::string_view data);

// Incremental SHA-256, for digests over several pieces without joining them.
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const uint8_t> data);
  // The digest of everything given so far; the hasher starts over afterwards.
  Sha256Digest Sum();

 private:
  alignas(8) uint8_t state_[128];  // nettle's sha256_ctx, kept opaque to callers
};

}  // namespace qev::base::crypto
