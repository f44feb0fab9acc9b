/*
 * Checks both ciphers against known answers, then checks that altered input is refused. The key
 * and nonces come from fixed byte patterns, so the expected output is the same on each run. The
 * same table drives the first two tests, the second taking its sealed messages straight from the
 * expected hex.
 */
#include "base/crypto/aead.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/crypto/testutil.h"

namespace qev::base::crypto {
namespace {

using testutil::FromHex;
using testutil::Pattern;

struct Case {
  AeadKind kind;
  size_t nonce_size;
  std::string aad, plain, want;
};

// Vectors from tools/vectors/crypto_vectors.py (python3-cryptography, python3-nacl):
// key 00..1f, nonce 00 01 .. (nonce size - 1).
const Case kCases[] = {
    {AeadKind::kAes256Gcm, 12, "aad", "hello world",
     "2f67ba77aac5b574ff2df3c1863712ee84ff4f1eef62974dfe2dc3"},
    {AeadKind::kAes256Gcm, 12, "", "", "f4c2db1dc38805a37b92171c5d0a81cc"},
    {AeadKind::kXChaCha20Poly1305, 24, "aad", "hello world",
     "f6a76313fff2fac1412842ab61301a703d90f89ee8d6da26ad3ea8"},
};

Aead Make(AeadKind kind) {
  auto key = Pattern(32, 1, 0);
  // Aead can be neither copied nor moved; returning it works because the object is built directly
  // in the caller's variable.
  return Aead(kind, std::span<const uint8_t, 32>(key.data(), 32));
}

TEST(Aead, SealsKnownAnswersAndOpensInPlace) {
  for (const auto& c : kCases) {
    Aead aead = Make(c.kind);
    ASSERT_EQ(aead.NonceSize(), c.nonce_size);
    auto nonce = Pattern(c.nonce_size, 1, 0);
    std::vector<uint8_t> buf = ToBytes(c.plain);
    buf.resize(c.plain.size() + Aead::kTagSize);
    // Input and output begin at the same byte; the output is longer by the 16 bytes of the tag.
    aead.Seal(nonce, ToBytes(c.aad), std::span(buf).first(c.plain.size()), buf);
    EXPECT_EQ(HexEncode(buf), c.want);
    ASSERT_FALSE(aead.Open(nonce, ToBytes(c.aad), buf, buf));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.plain.size()), c.plain);
  }
}

TEST(Aead, AnyChangedByteFailsAuthentication) {
  for (const auto& c : kCases) {
    Aead aead = Make(c.kind);
    const auto nonce = Pattern(c.nonce_size, 1, 0);
    const auto sealed = FromHex(c.want);
    std::vector<uint8_t> out(sealed.size());
    // For an 11-byte text, i from 0 to 10 changes the ciphertext and 11 to 26 the tag; the empty
    // text has only tag bytes.
    for (size_t i = 0; i < sealed.size(); ++i) {
      auto bad = sealed;
      bad[i] ^= 0x01;
      EXPECT_TRUE(Is(aead.Open(nonce, ToBytes(c.aad), bad, out), kErrAuthFailed)) << i;
    }
    auto bad_nonce = nonce;
    bad_nonce.back() ^= 0x80;
    EXPECT_TRUE(Is(aead.Open(bad_nonce, ToBytes(c.aad), sealed, out), kErrAuthFailed));
    EXPECT_TRUE(Is(aead.Open(nonce, ToBytes("aae"), sealed, out), kErrAuthFailed));
    EXPECT_TRUE(Is(aead.Open(nonce, {}, std::span(sealed).first(15), out), kErrAuthFailed));
  }
}

TEST(Aead, FailedGcmOpenLeavesNoPlaintext) {
  Aead aead = Make(AeadKind::kAes256Gcm);
  auto sealed = FromHex(kCases[0].want);
  sealed.back() ^= 1;
  // Only the tag was changed, so decryption yields the real text before the check fails. The 0xAA
  // filling shows that the zeros were written by Open.
  std::vector<uint8_t> out(sealed.size(), 0xAA);
  ASSERT_TRUE(aead.Open(Pattern(12, 1, 0), ToBytes("aad"), sealed, out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11), std::vector<uint8_t>(11, 0));
}

}  // namespace
}  // namespace qev::base::crypto
