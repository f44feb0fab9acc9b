// Authenticated encryption with associated data: AES-256-GCM and XChaCha20-Poly1305.
//
// An `Aead` holds one 32-byte key. `Seal` writes the ciphertext followed by the 16-byte tag;
// `Open` checks the tag and writes the plaintext. Both work in place (`out` may begin at the
// same byte as the input) and allocate nothing. An `Aead` is immutable after construction
// except for scratch state, so one object serves one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace qev::base::crypto {

enum class AeadKind { kAes256Gcm, kXChaCha20Poly1305 };

// The failure of `Open` when the tag does not match (wrong key, nonce, data or tampering).
inline const Error kErrAuthFailed = NewError("message authentication failed");

class Aead {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kTagSize = 16;

  Aead(AeadKind kind, std::span<const uint8_t, kKeySize> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  AeadKind kind() const { return kind_; }
  // 12 for AES-256-GCM, 24 for XChaCha20-Poly1305.
  size_t NonceSize() const;

  // Encrypts `plaintext` into out[0, plaintext.size() + kTagSize). `nonce` has NonceSize() bytes.
  void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // Decrypts `sealed` (ciphertext and tag) into out[0, sealed.size() - kTagSize); fails with
  // kErrAuthFailed (out is then unspecified) or when `sealed` is shorter than the tag.
  Error Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> sealed, std::span<uint8_t> out);

 private:
  struct State;
  AeadKind kind_;
  std::unique_ptr<State> state_;
};

}  // namespace qev::base::crypto
