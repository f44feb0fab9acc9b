/*
 * Seals and opens messages with Nettle for AES-256-GCM and with libsodium for XChaCha20-Poly1305,
 * chosen by the kind fixed at construction. The constructor prepares the key once; Seal and Open
 * then start afresh from the nonce of each message. Both kinds lay a message out as ciphertext
 * followed by tag.
 */
#include "base/crypto/aead.h"

#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sodium.h>

#include "base/crypto/sodium_ready.h"

#include <cassert>
#include <cstring>

namespace qev::base::crypto {

struct Aead::State {
  gcm_aes256_ctx gcm;     // AES-256-GCM key schedule and hash key
  uint8_t key[kKeySize];  // XChaCha20-Poly1305 key
};

Aead::Aead(AeadKind kind, std::span<const uint8_t, kKeySize> key)
    : kind_(kind), state_(std::make_unique<State>()) {
  // Comes before any libsodium call of this object; the AES kind makes them too, to wipe memory.
  SodiumReady();
  if (kind_ == AeadKind::kAes256Gcm) {
    gcm_aes256_set_key(&state_->gcm, key.data());
  } else {
    std::memcpy(state_->key, key.data(), kKeySize);
  }
}

Aead::~Aead() {
  // Wipes the keys before the memory is freed; unlike a plain memset, this call is not optimised
  // away.
  sodium_memzero(state_.get(), sizeof(State));
}

size_t Aead::NonceSize() const {
  return kind_ == AeadKind::kAes256Gcm ? GCM_IV_SIZE : crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
}

void Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  assert(nonce.size() == NonceSize() && out.size() >= plaintext.size() + kTagSize);
  if (kind_ == AeadKind::kAes256Gcm) {
    // The order is fixed: the nonce resets the running state, the associated data must precede the
    // message, and the digest comes last.
    gcm_aes256_set_iv(&state_->gcm, nonce.size(), nonce.data());
    gcm_aes256_update(&state_->gcm, aad.size(), aad.data());
    gcm_aes256_encrypt(&state_->gcm, plaintext.size(), out.data(), plaintext.data());
    gcm_aes256_digest(&state_->gcm, kTagSize, out.data() + plaintext.size());
    return;
  }
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &sealed_len, plaintext.data(),
                                             plaintext.size(), aad.data(), aad.size(), nullptr,
                                             nonce.data(), state_->key);
}

Error Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  assert(nonce.size() == NonceSize());
  // Must come before the subtraction, which would wrap round for a shorter input; 27 sealed bytes
  // give n = 11.
  if (sealed.size() < kTagSize) return kErrAuthFailed;
  size_t n = sealed.size() - kTagSize;
  assert(out.size() >= n);
  if (kind_ == AeadKind::kAes256Gcm) {
    uint8_t tag[kTagSize];
    gcm_aes256_set_iv(&state_->gcm, nonce.size(), nonce.data());
    gcm_aes256_update(&state_->gcm, aad.size(), aad.data());
    gcm_aes256_decrypt(&state_->gcm, n, out.data(), sealed.data());
    gcm_aes256_digest(&state_->gcm, kTagSize, tag);
    // The comparison takes the same time wherever the tags differ. The received tag lies behind
    // the n decrypted bytes, so it is still intact when out and sealed share memory.
    if (!memeql_sec(tag, sealed.data() + n, kTagSize)) {
      // GCM decrypts before the tag is known: leave no unauthenticated plaintext behind.
      sodium_memzero(out.data(), n);
      return kErrAuthFailed;
    }
    return {};
  }
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &plain_len, nullptr, sealed.data(),
                                                 sealed.size(), aad.data(), aad.size(),
                                                 nonce.data(), state_->key) != 0) {
    return kErrAuthFailed;
  }
  return {};
}

}  // namespace qev::base::crypto
