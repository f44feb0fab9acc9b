/*
 * Checks the messages byte by byte. ChallengeMessage builds the proxy's side, and Le32 and Field
 * take the replies apart. Fixed nonces make the responses repeatable, so they can be compared with
 * literal values; the malformed challenges go through ProcessChallenge, since its random nonce has
 * no bearing on an expected error.
 */
#include "platform/ntlm/ntlm.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"

namespace qev::platform::ntlm {
namespace {

using base::Bytes;

uint32_t Le32(const Bytes& b, size_t at) {
  // The top byte is widened first: as an int, a value of 0x80 or more would be shifted into the
  // sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// The part of `m` that the field at `at` describes.
Bytes Field(const Bytes& m, size_t at) {
  // The length is at `at` and the offset four bytes on; the maximum length between them is not
  // checked.
  size_t len = m[at] | m[at + 1] << 8;
  size_t off = Le32(m, at + 4);
  EXPECT_LE(off + len, m.size());
  return Bytes(m.begin() + off, m.begin() + off + len);
}

Bytes Hex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time; an odd digit at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A CHALLENGE message with the given flags, server challenge and target information.
Bytes ChallengeMessage(uint32_t flags, const Bytes& server_challenge, const Bytes& info) {
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  m.reserve(48 + info.size());
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  m.insert(m.end(), {0, 0, 0, 0});
  // The target name is empty: length 0, with an offset just past the header.
  put32(48);
  put32(flags);
  m.insert(m.end(), server_challenge.begin(), server_challenge.end());
  m.insert(m.end(), 8, 0);
  m.push_back(static_cast<uint8_t>(info.size()));
  m.push_back(static_cast<uint8_t>(info.size() >> 8));
  m.push_back(static_cast<uint8_t>(info.size()));
  m.push_back(static_cast<uint8_t>(info.size() >> 8));
  // No version follows the header, so the target information starts at byte 48.
  put32(48);
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

TEST(Ntlm, NegotiateMessage) {
  Bytes m = NewNegotiateMessage();
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 12),
            (Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0}));
  uint32_t flags = Le32(m, 12);
  EXPECT_TRUE(flags & 0x1) << "Unicode";
  EXPECT_TRUE(flags & 0x200) << "NTLM";
  EXPECT_TRUE(Field(m, 16).empty()) << "domain";
  EXPECT_TRUE(Field(m, 24).empty()) << "workstation";
}

// The NTLMv2 example of the protocol's documentation: user "User" of "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..., time 0, target
// information with the NetBIOS domain "Domain" and computer "Server".
TEST(Ntlm, Version2ResponsesOfTheReferenceExample) {
  Bytes info =
      Hex("02000c0044006f006d00610069006e00"
          "01000c0053006500720076006500720000000000");
  // These flags carry both the Unicode and the OEM bit, so the UTF-16LE names expected below also
  // show that Unicode is preferred.
  Bytes challenge = ChallengeMessage(0xe28a8233, Hex("0123456789abcdef"), info);
  Nonce nonce;
  nonce.client_challenge.fill(0xaa);
  nonce.filetime = 0;
  AuthenticateResult r = ProcessChallengeWith(challenge, "Domain\\User", "Password", nonce);
  ASSERT_FALSE(r.err) << r.err.Text();
  const Bytes& m = r.message;
  EXPECT_EQ(Le32(m, 8), 3u);
  // In the reply the fields start at byte 12 and are 8 bytes apart: LM, NT, domain, user,
  // workstation, session key.
  Bytes lm = Field(m, 12), nt = Field(m, 20);
  EXPECT_EQ(lm, Hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), Hex("68cd0ab851e51c96aabc927bebef6a1c"));
  Bytes temp =
      Hex("0101000000000000"
          "0000000000000000"
          "aaaaaaaaaaaaaaaa"
          "00000000");
  temp.insert(temp.end(), info.begin(), info.end());
  // These four zeros come on top of the terminator that `info` already ends with.
  temp.insert(temp.end(), 4, 0);
  EXPECT_EQ(Bytes(nt.begin() + 16, nt.end()), temp);
  EXPECT_EQ(Field(m, 28), Hex("44006f006d00610069006e00")) << "domain in UTF-16LE";
  EXPECT_EQ(Field(m, 36), Hex("5500730065007200")) << "user";
  EXPECT_TRUE(Field(m, 44).empty()) << "workstation";
  EXPECT_TRUE(Field(m, 52).empty()) << "no session key exchange";
}

TEST(Ntlm, TimestampOfTheProxyAndMalformedChallenges) {
  // MsvAvTimestamp: its time goes into the response and the LM response is zeros.
  Bytes info =
      Hex("0700080001020304050607080000"
          "0000");
  Nonce nonce;
  AuthenticateResult r =
      ProcessChallengeWith(ChallengeMessage(0x1, Bytes(8, 1), info), "u", "p", nonce);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Field(r.message, 12), Bytes(24, 0));
  Bytes nt = Field(r.message, 20);
  // The time sits after the 16-byte proof and 8 fixed bytes. The nonce's time is 0, so these bytes
  // can only come from the challenge.
  EXPECT_EQ(Bytes(nt.begin() + 24, nt.begin() + 32), Hex("0102030405060708"));
  EXPECT_TRUE(Field(r.message, 28).empty()) << "no domain given";

  Bytes good = ChallengeMessage(0x1, Bytes(8, 1), {});
  Bytes wrong_type = good;
  wrong_type[8] = 1;
  Bytes out_of_bounds = good;
  // Claims 255 bytes of target information at offset 48 of a 48-byte message, where none are left.
  out_of_bounds[40] = 0xff;
  // The first two fail the minimum length of 48 bytes, the third the type check and the last the
  // bounds check.
  for (const Bytes& bad :
       {Bytes{}, Bytes(good.begin(), good.begin() + 40), wrong_type, out_of_bounds}) {
    EXPECT_TRUE(ProcessChallenge(bad, "u", "p").err);
  }
}

}  // namespace
}  // namespace qev::platform::ntlm
