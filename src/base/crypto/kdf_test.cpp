/*
 * Checks both key derivations against fixed vectors, including empty input, and the upper limit on
 * HKDF output. An Error converts to true on failure, so ASSERT_FALSE here means that the
 * derivation succeeded.
 */
#include "base/crypto/kdf.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/crypto/testutil.h"

namespace qev::base::crypto {
namespace {

using testutil::FromHex;

// Vectors from tools/vectors/crypto_vectors.py (python hashlib, python3-cryptography).
TEST(Pbkdf2HmacSha1, KnownAnswers) {
  struct Case {
    std::string password;
    std::string want;
  } cases[] = {
      {"abc", "330c11635af10ae68fca88eec02e76cc"},
      {"", "f7f748317ab8c4fc5a5b1f5a79a167eb"},
      {"12345678", "145838eeece7e49a05c7b0cabfb6fc2d"},
  };
  // All cases share the salt, 64 iterations and a 16-byte output, so only the password varies.
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(Pbkdf2HmacSha1(AsBytes(c.password), AsBytes("vyq"), 64, 16)), c.want)
        << c.password;
  }
}

TEST(HkdfSha256, KnownAnswers) {
  // The 42 bytes need two 32-byte HMAC blocks, the second used in part.
  std::vector<uint8_t> out(42);
  ASSERT_FALSE(HkdfSha256(std::vector<uint8_t>(22, 0x0b), FromHex("000102030405060708090a0b0c"),
                          FromHex("f0f1f2f3f4f5f6f7f8f9"), out));
  EXPECT_EQ(HexEncode(out),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An empty token is input key material of length zero.
  std::vector<uint8_t> key(32);
  ASSERT_FALSE(HkdfSha256({}, std::vector<uint8_t>(32, 0), ToBytes("info"), key));
  EXPECT_EQ(HexEncode(key), "9c9c026055b7e6649ec5bf9ac4b3485f38735832679e4bced420d37e18e21755");
}

TEST(HkdfSha256, RefusesMoreThanHkdfCanProduce) {
  // The limit is 255 * 32 = 8160 bytes: exactly that many must pass, and 8161 must fail.
  std::vector<uint8_t> most(255 * 32), too_many(255 * 32 + 1);
  EXPECT_FALSE(HkdfSha256(ToBytes("k"), {}, {}, most));
  EXPECT_TRUE(HkdfSha256(ToBytes("k"), {}, {}, too_many));
}

}  // namespace
}  // namespace qev::base::crypto
