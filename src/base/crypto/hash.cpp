/*
 * Computes digests with nettle, each one-shot function running a context of its own through init,
 * update and digest. The incremental hasher splits the same sequence over its constructor and
 * methods, keeping the context in a raw byte buffer between calls.
 */
#include "base/crypto/hash.h"

#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace qev::base::crypto {

Md4Digest MD4(std::span<const uint8_t> data) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, data.size(), data.data());
  Md4Digest out;
  // The length passed is the array's size, so the full, untruncated digest is written.
  md4_digest(&ctx, out.size(), out.data());
  return out;
}

Md5Digest MD5(std::span<const uint8_t> data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  Md5Digest out;
  md5_digest(&ctx, out.size(), out.data());
  return out;
}

Sha1Digest SHA1(std::span<const uint8_t> data) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), data.data());
  Sha1Digest out;
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256Digest SHA256(std::span<const uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  Sha256Digest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Md5Digest HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  hmac_md5_ctx ctx;
  // Setting the key also prepares the context, so no separate init call is needed. HMAC accepts a
  // key of any length.
  hmac_md5_set_key(&ctx, key.size(), key.data());
  hmac_md5_update(&ctx, data.size(), data.data());
  Md5Digest out;
  hmac_md5_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256Digest HmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), data.data());
  Sha256Digest out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The high four bits come first: 0xa0 gives 'a' and then '0'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string MD5Hex(std::string_view data) {
  return HexEncode(MD5(data));
}

Sha256::Sha256() {
  // The buffer is cast to nettle's context type, so a context that outgrew it would write past its
  // end; this stops the build instead.
  static_assert(sizeof(sha256_ctx) <= sizeof(state_), "Sha256 state too small");
  sha256_init(reinterpret_cast<sha256_ctx*>(state_));
}

void Sha256::Update(std::span<const uint8_t> data) {
  sha256_update(reinterpret_cast<sha256_ctx*>(state_), data.size(), data.data());
}

Sha256Digest Sha256::Sum() {
  Sha256Digest out;
  // Nettle resets the context after writing the digest, which is what lets the next Update begin a
  // new message.
  sha256_digest(reinterpret_cast<sha256_ctx*>(state_), out.size(), out.data());
  return out;
}

}  // namespace qev::base::crypto
