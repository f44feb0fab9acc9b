/*
 * Compares the digests with published vectors, then checks that the incremental hasher agrees with
 * the one-shot function and that hexadecimal output keeps leading zeros.
 */
#include "base/crypto/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace qev::base::crypto {
namespace {

// Published test vectors of the digest algorithms (RFC 1320, RFC 1321, FIPS 180, RFC 4231,
// RFC 2202).
TEST(Hash, KnownAnswers) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexEncode(MD5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(HexEncode(MD4(AsBytes("abc"))), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(HexEncode(SHA1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSHA256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacMD5(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "750c783e6ab0b503eaa86e310a5db738");
}

TEST(Hash, IncrementalMatchesOneShotAndRestarts) {
  std::string text(1000, 'x');
  // The cast keeps the low eight bits, so the text runs through every byte value, zero included,
  // before it repeats after 256 characters.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  Sha256 h;
  h.Update(AsBytes(std::string_view(text).substr(0, 3)));
  h.Update(AsBytes(std::string_view(text).substr(3, 500)));
  // The pieces are 3, 500 and 497 bytes, so the cuts fall inside SHA-256's 64-byte blocks and the
  // hasher has to carry partial blocks over.
  h.Update(AsBytes(std::string_view(text).substr(503)));
  EXPECT_EQ(h.Sum(), SHA256(text));
  EXPECT_EQ(h.Sum(), SHA256(""));  // starts over after Sum
}

TEST(Hash, HexEncodeEveryByte) {
  // These values put 0 and f in both the high and the low digit.
  uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff");
  EXPECT_EQ(HexEncode({}), "");
}

}  // namespace
}  // namespace qev::base::crypto
