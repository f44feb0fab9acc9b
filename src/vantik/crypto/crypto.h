// AES-128-CFB stream protection keyed by a shared text, and its one-shot datagram form.
//
// Stream format, one direction: the 16-byte random IV, then the CFB128 ciphertext of every byte
// written, in order, with no framing, length or tag. Each direction has its own IV and the same
// key. Datagram format (`Encode`): IV (16 bytes) followed by the ciphertext of the whole input.
// Key: PBKDF2-HMAC-SHA1(password = the key text, salt = KeySalt(), 64 iterations, 16 bytes).
//
// There is no integrity check: a wrong key or altered bytes give wrong plaintext, not an error.
//
// A `Writer` and a `Reader` share nothing but the stream they wrap, so one task may write while
// another reads; neither may be used by two tasks at once. The stream must outlive them.
// `SetKeySalt` is meant to be called once at process start, before any derivation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/cfb.h"
#include "base/error.h"
#include "base/io.h"

namespace qev::vantik::crypto {

inline constexpr size_t kIvSize = 16;

// The process-wide salt of every key derivation (empty until set).
void SetKeySalt(std::string salt);
std::string KeySalt();

// The 16-byte AES-128 key derived from `key` with the current salt.
std::array<uint8_t, 16> DeriveKey(std::string_view key);

inline const base::Error kErrCiphertextTooShort = base::NewError("ciphertext too short");

// Encrypts everything written to it onto `w`; the IV goes out with the first Write.
class Writer : public base::Writer {
 public:
  // Derives the key and draws the IV; writes nothing. `w` must outlive the Writer.
  static base::Error New(base::Writer& w, std::string_view key, std::unique_ptr<Writer>* out);

  // Writes the IV first (one write) on the first call, then the ciphertext in one write. The
  // first error is kept and returned by every later call.
  base::IoResult Write(std::span<const uint8_t> data) override;

 private:
  Writer(base::Writer& w, const std::array<uint8_t, 16>& key,
         const std::array<uint8_t, kIvSize>& iv);

  base::Writer& w_;
  base::crypto::Aes128Cfb enc_;
  std::array<uint8_t, kIvSize> iv_;
  bool iv_sent_ = false;
  std::vector<uint8_t> buf_;  // ciphertext of the current Write, reused
  base::Error err_;
};

// Decrypts a stream written by a `Writer` with the same key; reads the IV on the first Read.
class Reader : public base::Reader {
 public:
  // Derives the key; reads nothing. `r` must outlive the Reader.
  Reader(base::Reader& r, std::string_view key);

  // Until the whole IV is in, reads IV bytes; a failure there is returned but not kept, and the
  // bytes already read are kept, so a call after a time-out resumes the IV where it stopped.
  // Then reads once from the stream and decrypts in place what came. A stream error is kept
  // and returned by every later call.
  base::IoResult Read(std::span<uint8_t> buf) override;

 private:
  base::Reader& r_;
  std::array<uint8_t, 16> key_;
  std::array<uint8_t, kIvSize> iv_{};
  size_t iv_len_ = 0;  // IV bytes read so far
  std::optional<base::crypto::Aes128Cfb> dec_;
  base::Error err_;
};

// Shorthands of the spelling the callers use.
inline base::Error NewWriter(base::Writer& w, std::string_view key, std::unique_ptr<Writer>* out) {
  return Writer::New(w, key, out);
}
inline std::unique_ptr<Reader> NewReader(base::Reader& r, std::string_view key) {
  return std::make_unique<Reader>(r, key);
}

// A random IV followed by the ciphertext of `data` (data.size() + 16 bytes).
base::Error Encode(std::span<const uint8_t> data, std::string_view key, std::vector<uint8_t>* out);

// Decrypts an `Encode` result in place: `*plain` views data's bytes after the IV, which now
// hold the plaintext. Fails with kErrCiphertextTooShort below 16 bytes.
base::Error Decode(std::span<uint8_t> data, std::string_view key, std::span<uint8_t>* plain);

}  // namespace qev::vantik::crypto
