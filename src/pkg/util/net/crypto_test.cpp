/*
 * Pins the derived control keys to fixed vectors and runs both kinds of encrypted stream end to
 * end. Each side has its own recording connection, and Deliver carries the written bytes across by
 * hand, so a test decides who sees which bytes and when. Failures and the Close that closes
 * nothing are checked as well.
 */
#include "pkg/util/net/crypto.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/crypto/hash.h"
#include "base/crypto/testutil.h"
#include "vantik/crypto/aead.h"
#include "vantik/crypto/crypto.h"

namespace qev::util::net {
namespace {

using base::crypto::HexEncode;
using base::crypto::testutil::FromHex;
using base::crypto::testutil::RecordingConn;

// tools/vectors/crypto_vectors.py: the transcript hash of its fixed pair of hellos, and the
// control keys of the token "secret-token" (python3-cryptography HKDF).
const char kTranscript[] = "85c792cfaa477c9034dfacf8b6b89344674b604e78fcf9572c78b30b720bc055";

// Both ends of a connection must derive equal keys, so a change to the label, the separator, the
// salt or the direction names has to fail here. Each row also shows that the algorithm's name
// enters the key.
TEST(ControlKeys, KnownAnswers) {
  struct Case {
    std::string_view algorithm;
    std::string c2s, s2c;
  } cases[] = {
      {"aes-256-gcm", "3701dbd6445b4a1f9796e00bc2cce9874e79d2593234b2399adf943caea2e064",
       "92dff0456dcef894eb7b4331609f77f5a67b164c7dc0b7bc24b8b8e8af317e17"},
      {"xchacha20-poly1305", "995bff3b08cb44bba3309ad5f5d3791ea55d1ca1b5c94406450b205f22176055",
       "6ceca0af0dfebe1c1ba640f955b7e7b2bb37885ab1234b8fc2222d5029d3b504"},
  };
  for (const auto& c : cases) {
    ControlKey c2s, s2c;
    ASSERT_FALSE(deriveAEADControlKeys(base::AsBytes("secret-token"), c.algorithm,
                                       FromHex(kTranscript), &c2s, &s2c));
    EXPECT_EQ(HexEncode(c2s), c.c2s);
    EXPECT_EQ(HexEncode(s2c), c.s2c);
  }
  // Another transcript gives other keys.
  auto other = FromHex(kTranscript);
  // Flips the lowest bit of the last of the 32 bytes, 0x55 to 0x54: the smallest change must alter
  // both keys.
  other[31] ^= 1;
  ControlKey c2s, s2c;
  ASSERT_FALSE(
      deriveAEADControlKeys(base::AsBytes("secret-token"), "aes-256-gcm", other, &c2s, &s2c));
  EXPECT_NE(HexEncode(c2s), cases[0].c2s);
  EXPECT_NE(HexEncode(s2c), cases[0].s2c);
}

// Moves what `from` wrote into what `to` reads.
void Deliver(RecordingConn& from, RecordingConn& to) {
  to.in.Data(from.out.data);
  // Emptied so that a later delivery carries just the bytes written since this one.
  from.out.data.clear();
}

TEST(AEADCryptoReadWriter, ClientAndServerRolesTalkBothWays) {
  for (std::string_view algorithm : {"aes-256-gcm", "xchacha20-poly1305"}) {
    auto client_conn = std::make_shared<RecordingConn>();
    auto server_conn = std::make_shared<RecordingConn>();
    base::ConnPtr client, server;
    const auto token = base::AsBytes("secret-token");
    const auto hash = FromHex(kTranscript);
    ASSERT_FALSE(
        NewAEADCryptoReadWriter(client_conn, token, AEADRoleClient, algorithm, hash, &client));
    ASSERT_FALSE(
        NewAEADCryptoReadWriter(server_conn, token, AEADRoleServer, algorithm, hash, &server));
    uint8_t buf[32];
    ASSERT_FALSE(client->Write(base::AsBytes("ping")).err);
    // A second client role over the same bytes does not understand them: each direction has
    // its own key.
    auto mirror_conn = std::make_shared<RecordingConn>();
    base::ConnPtr mirror;
    ASSERT_FALSE(
        NewAEADCryptoReadWriter(mirror_conn, token, AEADRoleClient, algorithm, hash, &mirror));
    // Must come before Deliver, which clears the client's output; the mirror gets a copy of the
    // same bytes.
    mirror_conn->in.Data(client_conn->out.data);
    // The bytes were sealed with the client-to-server key, while a client role reads with the
    // server-to-client key, so authentication fails instead of yielding wrong plaintext.
    EXPECT_TRUE(base::Is(mirror->Read(buf).err, base::crypto::kErrAuthFailed));

    Deliver(*client_conn, *server_conn);
    base::IoResult got = server->Read(buf);
    EXPECT_EQ(base::AsString(std::span(buf, got.n)), "ping") << algorithm;
    ASSERT_FALSE(server->Write(base::AsBytes("pong")).err);
    // The reply travels under the other key, so this half of the exchange covers the pair that the
    // ping did not use.
    Deliver(*server_conn, *client_conn);
    got = client->Read(buf);
    EXPECT_EQ(base::AsString(std::span(buf, got.n)), "pong") << algorithm;

    EXPECT_FALSE(client->Close());
    EXPECT_EQ(client_conn->closes, 0);  // closes nothing
  }
}

TEST(AEADCryptoReadWriter, Failures) {
  auto conn = std::make_shared<RecordingConn>();
  base::ConnPtr rw;
  auto hash = FromHex(kTranscript);
  // Role 3 is neither client nor server. The algorithm is a valid one, so the role is the sole
  // cause of the error.
  EXPECT_EQ(NewAEADCryptoReadWriter(conn, base::AsBytes("t"), 3, "aes-256-gcm", hash, &rw),
            kErrInvalidAEADRole);
  EXPECT_EQ(
      NewAEADCryptoReadWriter(conn, base::AsBytes("t"), AEADRoleClient, "aes-128-gcm", hash, &rw)
          .Text(),
      "unsupported aead algorithm: aes-128-gcm");
  // Neither failed call touched the output argument, so it still holds its initial null.
  EXPECT_EQ(rw, nullptr);
}

TEST(CryptoReadWriter, BothDirectionsWithOneKey) {
  // Set before either end is built, so that both work from the same salt.
  vantik::crypto::SetKeySalt("vyq");
  auto a_conn = std::make_shared<RecordingConn>();
  auto b_conn = std::make_shared<RecordingConn>();
  base::ConnPtr a, b;
  ASSERT_FALSE(NewCryptoReadWriter(a_conn, "token", &a));
  // Both ends are made by the same call with the same token and no role, unlike the AEAD streams.
  // This one is built before any bytes arrive, so building the reader cannot depend on the peer's
  // IV.
  ASSERT_FALSE(NewCryptoReadWriter(b_conn, "token", &b));
  ASSERT_FALSE(a->Write(base::AsBytes("hello")).err);
  // The ends share just the token, so the random IV the reader needs has to be among the delivered
  // bytes.
  Deliver(*a_conn, *b_conn);
  uint8_t buf[16];
  base::IoResult got = b->Read(buf);
  EXPECT_EQ(base::AsString(std::span(buf, got.n)), "hello");
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(a_conn->closes, 0);
}

}  // namespace
}  // namespace qev::util::net
