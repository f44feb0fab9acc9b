/*
 * Encrypts and decrypts byte streams and single datagrams with AES-128-CFB under a key derived
 * from text and a process-wide salt. Writer and Reader each keep one running cipher, so bytes must
 * pass through it exactly once and in stream order; Encode and Decode build a new cipher for each
 * call. The salt is read at each derivation, so changing it affects later objects but not existing
 * ones. Both ends need the same salt and text.
 */
#include "vantik/crypto/crypto.h"
#include "base/mutex.h"

#include <algorithm>
#include <mutex>

#include "base/bytes.h"
#include "base/crypto/kdf.h"
#include "base/crypto/random.h"

namespace qev::vantik::crypto {

namespace {
base::Mutex g_salt_mu;
// Built on first use, so a caller running during static initialisation finds a constructed string.
// Callers hold g_salt_mu while they use the reference.
std::string& SaltStorage() {
  static std::string salt;
  return salt;
}

// Part of the format: a peer with another count derives another key and reads garbage.
constexpr unsigned kIterations = 64;

// These two give a fixed-size view, not a copy, so the array must outlive its use.
std::span<const uint8_t, 16> Key16(const std::array<uint8_t, 16>& k) {
  return k;
}
std::span<const uint8_t, kIvSize> Iv16(const std::array<uint8_t, kIvSize>& iv) {
  return iv;
}
}  // namespace

void SetKeySalt(std::string salt) {
  base::MutexLock lock(g_salt_mu);
  SaltStorage() = std::move(salt);
}

std::string KeySalt() {
  base::MutexLock lock(g_salt_mu);
  return SaltStorage();
}

std::array<uint8_t, 16> DeriveKey(std::string_view key) {
  // A copy, so the lock is not held during the derivation.
  const std::string salt = KeySalt();
  auto derived =
      base::crypto::Pbkdf2HmacSha1(base::AsBytes(key), base::AsBytes(salt), kIterations, 16);
  std::array<uint8_t, 16> out{};
  std::copy_n(derived.begin(), std::min(derived.size(), out.size()), out.begin());
  return out;
}

base::Error Writer::New(base::Writer& w, std::string_view key, std::unique_ptr<Writer>* out) {
  std::array<uint8_t, kIvSize> iv;
  if (base::Error err = base::crypto::RandomBytes(iv)) return err;
  // The constructor is private, which rules out make_unique.
  out->reset(new Writer(w, DeriveKey(key), iv));
  return {};
}

// The cipher is built from the parameters, not from iv_, which is declared after enc_ and is not
// yet initialised at that point.
Writer::Writer(base::Writer& w, const std::array<uint8_t, 16>& key,
               const std::array<uint8_t, kIvSize>& iv)
    : w_(w), enc_(Key16(key), Iv16(iv)), iv_(iv) {}

base::IoResult Writer::Write(std::span<const uint8_t> data) {
  if (err_) return {0, err_};
  if (!iv_sent_) {
    iv_sent_ = true;
    base::IoResult r = w_.Write(iv_);
    if (!r.err && r.n < iv_.size()) r.err = base::kErrShortWrite;
    if (r.err) {
      err_ = r.err;
      return {0, err_};
    }
  }
  // The buffer only grows, so it may be longer than this call's data; the span below cuts it to
  // size.
  if (buf_.size() < data.size()) buf_.resize(data.size());
  std::span<uint8_t> sealed(buf_.data(), data.size());
  // This moves the cipher on by the whole input. If fewer bytes are then taken, the peer can no
  // longer follow, which is why a short write is kept as an error.
  enc_.Encrypt(data, sealed);
  base::IoResult r = w_.Write(sealed);
  if (!r.err && r.n < data.size()) r.err = base::kErrShortWrite;
  if (r.err) err_ = r.err;
  return {std::min(r.n, data.size()), r.err};
}

Reader::Reader(base::Reader& r, std::string_view key) : r_(r), key_(DeriveKey(key)) {}

base::IoResult Reader::Read(std::span<uint8_t> buf) {
  if (err_) return {0, err_};
  if (!dec_) {
    // Asks only for what is still missing: after 10 bytes and a time-out, the next call wants 6.
    base::IoResult iv = base::ReadFull(r_, std::span(iv_).subspan(iv_len_));
    iv_len_ += iv.n;
    if (iv.err) {
      // Part of the IV may have come; a later EOF inside it is an unexpected one.
      if (iv_len_ > 0 && iv.err == base::kEOF) iv.err = base::kErrUnexpectedEOF;
      return {0, iv.err};
    }
    dec_.emplace(Key16(key_), Iv16(iv_));
  }
  base::IoResult r = r_.Read(buf);
  r.n = std::min(r.n, buf.size());
  // Bytes that came with an error are decrypted and returned too; the error is kept for the calls
  // that follow.
  dec_->Decrypt(buf.first(r.n), buf.first(r.n));
  if (r.err) err_ = r.err;
  return r;
}

base::Error Encode(std::span<const uint8_t> data, std::string_view key, std::vector<uint8_t>* out) {
  auto k = DeriveKey(key);
  // Sized once, since iv and the ciphertext span point into this storage. data must not view *out,
  // which is overwritten here.
  out->assign(data.size() + kIvSize, 0);
  std::span<uint8_t, kIvSize> iv(out->data(), kIvSize);
  if (base::Error err = base::crypto::RandomBytes(iv)) return err;
  base::crypto::Aes128Cfb enc(Key16(k), iv);
  enc.Encrypt(data, std::span(*out).subspan(kIvSize));
  return {};
}

base::Error Decode(std::span<uint8_t> data, std::string_view key, std::span<uint8_t>* plain) {
  auto k = DeriveKey(key);
  if (data.size() < kIvSize) return kErrCiphertextTooShort;
  // Exactly 16 bytes is valid and gives an empty plaintext.
  base::crypto::Aes128Cfb dec(Key16(k), std::span<const uint8_t, kIvSize>(data.data(), kIvSize));
  *plain = data.subspan(kIvSize);
  dec.Decrypt(*plain, *plain);
  return {};
}

}  // namespace qev::vantik::crypto
