#include "base/crypto/kdf.h"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>

namespace qev::base::crypto {

namespace {
// Nettle reads through the pointer even for a zero length in some paths; give it a valid one.
const uint8_t* NonNull(std::span<const uint8_t> s) {
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

// HKDF calls the MAC through untyped context pointers.
void HmacUpdate(void* ctx, size_t length, const uint8_t* data) {
  hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), length, data);
}
void HmacDigest(void* ctx, size_t length, uint8_t* out) {
  hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), length, out);
}
}  // namespace

std::vector<uint8_t> Pbkdf2HmacSha1(std::span<const uint8_t> password,
                                    std::span<const uint8_t> salt, unsigned iterations,
                                    size_t length) {
  std::vector<uint8_t> out(length);
  if (length == 0) return out;
  pbkdf2_hmac_sha1(password.size(), NonNull(password), iterations == 0 ? 1 : iterations,
                   salt.size(), NonNull(salt), out.size(), out.data());
  return out;
}

Error HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.size() > 255 * SHA256_DIGEST_SIZE) return NewError("hkdf: requested length too large");
  if (out.empty()) return {};
  hmac_sha256_ctx ctx;
  uint8_t prk[SHA256_DIGEST_SIZE];
  // Extract: PRK = HMAC(salt, IKM).
  hmac_sha256_set_key(&ctx, salt.size(), NonNull(salt));
  hkdf_extract(&ctx, HmacUpdate, HmacDigest, SHA256_DIGEST_SIZE, ikm.size(), NonNull(ikm), prk);
  // Expand with PRK as the key.
  hmac_sha256_set_key(&ctx, sizeof prk, prk);
  hkdf_expand(&ctx, HmacUpdate, HmacDigest, SHA256_DIGEST_SIZE, info.size(), NonNull(info),
              out.size(), out.data());
  return {};
}

}  // namespace qev::base::crypto
