/*
 * Checks that CFB encryption is a continuous key stream: how the input is cut must not change the
 * ciphertext. The helpers derive one fixed key and IV, and each encryption starts a new cipher
 * object so that runs are comparable. The decryption test feeds ciphertext from the same helper
 * back through a second object and expects the plaintext.
 */
#include "base/crypto/cfb.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/crypto/kdf.h"
#include "base/crypto/testutil.h"

namespace qev::base::crypto {
namespace {

using testutil::FromHex;
using testutil::Pattern;

std::vector<uint8_t> KeyOf(std::string_view text) {
  return Pbkdf2HmacSha1(AsBytes(text), AsBytes("vyq"), 64, 16);
}

std::vector<uint8_t> Iv() {
  return Pattern(16, 1, 0);
}  // 00 01 .. 0f

// Encrypts `plain` in pieces of the given sizes (cycled) and returns the ciphertext.
std::vector<uint8_t> EncryptInPieces(const std::vector<uint8_t>& plain,
                                     std::vector<size_t> pieces) {
  auto key = KeyOf("abc");
  auto iv = Iv();
  // The constructor takes spans of fixed extent 16, so both vectors must hold at least 16 bytes.
  Aes128Cfb cfb(std::span<const uint8_t, 16>(key.data(), 16),
                std::span<const uint8_t, 16>(iv.data(), 16));
  std::vector<uint8_t> out(plain.size());
  size_t at = 0;
  for (size_t i = 0; at < plain.size(); ++i) {
    // The last piece is cut to what remains: with {15, 33} over 100 bytes the pieces are 15, 33,
    // 15, 33 and then 4.
    size_t n = std::min(pieces[i % pieces.size()], plain.size() - at);
    cfb.Encrypt(std::span(plain).subspan(at, n), std::span(out).subspan(at, n));
    at += n;
  }
  return out;
}

// Vectors from tools/vectors/crypto_vectors.py (python3-cryptography).
TEST(Aes128Cfb, KnownAnswersInAnySplit) {
  const auto want100 = FromHex(
      "f60d1d919a6feb39dcb99f2c3a9dab1ad8feac9279db341f08dfd47bfa38fd1f16772451094823333bab5944"
      "111e1fcf1e1da653f6a4076d8f393ef7c1ad552e6daf6264bd337ef96e82731f52558bd61ad260a2299733cd"
      "de026a63ac235cd2640d9849");
  EXPECT_EQ(HexEncode(EncryptInPieces(ToBytes("hello world"), {100})), "9d6260e5ea69b1629597b2");
  // Whole blocks, single bytes and splits that straddle block boundaries give one key stream.
  for (auto pieces : std::vector<std::vector<size_t>>{{100}, {1}, {16}, {3, 17, 5}, {15, 33}}) {
    EXPECT_EQ(EncryptInPieces(Pattern(100), pieces), want100) << pieces[0];
  }
}

TEST(Aes128Cfb, DecryptsInPlaceInPieces) {
  auto key = KeyOf("abc");
  auto iv = Iv();
  auto data = EncryptInPieces(Pattern(100), {100});
  Aes128Cfb cfb(std::span<const uint8_t, 16>(key.data(), 16),
                std::span<const uint8_t, 16>(iv.data(), 16));
  size_t at = 0;
  // The sizes add up to 100: 5 + 11 fills the first block, 32 covers two whole blocks, and 1
  // leaves the last piece starting inside a block.
  for (size_t n : {5, 11, 32, 1, 51}) {
    auto piece = std::span(data).subspan(at, n);
    cfb.Decrypt(piece, piece);
    at += n;
  }
  EXPECT_EQ(data, Pattern(100));
}

}  // namespace
}  // namespace qev::base::crypto
