// AES-128 in CFB mode with 128-bit segments (CFB128), as a continuous key stream.
//
// An `Aes128Cfb` keeps the feedback register between calls, so a stream encrypted in many
// pieces of any length equals the stream encrypted at once. `in` and `out` may be the same
// buffer (in place); otherwise they must not overlap. One object per direction; not safe for
// concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace qev::base::crypto {

class Aes128Cfb {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlockSize = 16;

  Aes128Cfb(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kBlockSize> iv);
  ~Aes128Cfb();
  Aes128Cfb(const Aes128Cfb&) = delete;
  Aes128Cfb& operator=(const Aes128Cfb&) = delete;

  // Encrypts in.size() bytes into out (out.size() >= in.size()).
  void Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Decrypts in.size() bytes into out (out.size() >= in.size()).
  void Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  void Crypt(std::span<const uint8_t> in, std::span<uint8_t> out, bool decrypt);

  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  // The last ciphertext block (the IV at first): the input of the next key-stream block.
  std::array<uint8_t, kBlockSize> feedback_;
  // Key stream of the current block and how much of it is used; kBlockSize means none left.
  std::array<uint8_t, kBlockSize> stream_;
  size_t used_ = kBlockSize;
};

}  // namespace qev::base::crypto
