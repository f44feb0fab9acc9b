#include "base/crypto/cfb.h"

#include <nettle/aes.h>
#include <nettle/cfb.h>

#include <cstring>

namespace qev::base::crypto {

struct Aes128Cfb::Cipher {
  aes128_ctx ctx;
};

namespace {
void EncryptBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes128_encrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
}  // namespace

Aes128Cfb::Aes128Cfb(std::span<const uint8_t, kKeySize> key,
                     std::span<const uint8_t, kBlockSize> iv)
    : cipher_(std::make_unique<Cipher>()) {
  aes128_set_encrypt_key(&cipher_->ctx, key.data());
  std::memcpy(feedback_.data(), iv.data(), kBlockSize);
}

Aes128Cfb::~Aes128Cfb() = default;

void Aes128Cfb::Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Crypt(in, out, false);
}

void Aes128Cfb::Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Crypt(in, out, true);
}

// The head finishes a partly used key-stream block byte by byte; whole blocks go to Nettle
// (which parallelises decryption); the tail starts a new key-stream block and keeps the rest
// of it for the next call.
void Aes128Cfb::Crypt(std::span<const uint8_t> in, std::span<uint8_t> out, bool decrypt) {
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  size_t n = in.size();
  auto partial = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint8_t c = decrypt ? src[i] : static_cast<uint8_t>(src[i] ^ stream_[used_]);
      dst[i] = static_cast<uint8_t>(src[i] ^ stream_[used_]);
      feedback_[used_++] = c;
    }
    src += count;
    dst += count;
    n -= count;
  };
  if (used_ < kBlockSize) partial(std::min(n, kBlockSize - used_));
  if (n >= kBlockSize) {
    size_t whole = n - n % kBlockSize;
    if (decrypt) {
      cfb_decrypt(&cipher_->ctx, EncryptBlocks, kBlockSize, feedback_.data(), whole, dst, src);
    } else {
      cfb_encrypt(&cipher_->ctx, EncryptBlocks, kBlockSize, feedback_.data(), whole, dst, src);
    }
    src += whole;
    dst += whole;
    n -= whole;
  }
  if (n > 0) {
    aes128_encrypt(&cipher_->ctx, kBlockSize, stream_.data(), feedback_.data());
    used_ = 0;
    partial(n);
  }
}

}  // namespace qev::base::crypto
