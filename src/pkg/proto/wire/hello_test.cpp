/*
 * Pins the hello exchange to fixed vectors: the exact JSON text of a client hello, the order of
 * the offered algorithms, each refusal of a server choice and the transcript hash. Processor
 * features and random bytes are replaced through scoped objects where the expected output depends
 * on them, so those results are the same on every machine. The two hello constants and the hash
 * belong together; changing a byte of either hello calls for a new hash.
 */
#include "pkg/proto/wire/hello.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/crypto/cpu.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/crypto/testutil.h"
#include "base/json/json.h"

namespace qev::proto::wire {
namespace {

using base::crypto::HexEncode;
using base::crypto::testutil::Pattern;

// tools/vectors/crypto_vectors.py: a pair of hellos as they travelled and their transcript hash
// (python hashlib over the layout, with the labels of labels.h).
const char kClientHello[] =
    R"({"bootstrap":{"transport":"tcp","tls":true},"capabilities":{"message":{"codecs":["json"],)"
    R"("udpPacketCodecs":["binary-v1"]},"crypto":{"algorithms":["aes-256-gcm","xchacha20-poly1305"],)"
    R"("clientRandom":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}})";
const char kServerHello[] =
    R"({"selected":{"message":{"codec":"json","udpPacketCodec":"binary-v1"},"crypto":)"
    R"({"algorithm":"aes-256-gcm","serverRandom":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="}}})";
const char kTranscript[] = "85c792cfaa477c9034dfacf8b6b89344674b604e78fcf9572c78b30b720bc055";

base::crypto::CpuFeatures AllFeatures() {
  return {true, true, true, true};
}
// One false flag is enough to put XChaCha20-Poly1305 first, since HasFastAESGCM requires all of
// them.
base::crypto::CpuFeatures NoAes() {
  return {false, true, true, true};
}

// Installs a processor-feature probe for the test's duration.
class ScopedCpu {
 public:
  // Setting the probe returns the one it replaces, which is kept for the destructor. Objects of
  // this class must therefore end in the reverse order of their creation, as nested scopes do.
  explicit ScopedCpu(base::crypto::CpuFeatureProbe probe)
      : previous_(base::crypto::SetCpuFeatureProbe(probe)) {}
  ~ScopedCpu() { base::crypto::SetCpuFeatureProbe(previous_); }

 private:
  base::crypto::CpuFeatureProbe previous_;
};

TEST(Hello, ClientHelloIsWrittenAsTheVectorsExpect) {
  ScopedCpu cpu(AllFeatures);
  // Fills the client random with 0, 1, 2 up to 31, which fixes the "clientRandom" text and lets
  // the whole output be compared as one string.
  base::crypto::ScopedRandomSource random([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  });
  ClientHello hello;
  ASSERT_FALSE(NewClientHello("tcp", true, false, &hello));
  std::string text;
  ASSERT_FALSE(base::json::Marshal(hello, &text));
  EXPECT_EQ(text, kClientHello);  // false flags left out, nested objects always there

  // The text still holds the client hello here, so this also expects Marshal to replace its target
  // and not append to it.
  ServerHello empty;
  ASSERT_FALSE(base::json::Marshal(empty, &text));
  EXPECT_EQ(text, R"({"selected":{"message":{},"crypto":{}}})");
}

TEST(Hello, AlgorithmOrderFollowsTheProcessor) {
  {
    // The inner block restores the earlier probe before the second one is installed.
    // PreferredAEADAlgorithms asks for the features on each call, so the change takes effect at
    // once.
    ScopedCpu cpu(AllFeatures);
    EXPECT_EQ(PreferredAEADAlgorithms(),
              (std::vector<std::string>{"aes-256-gcm", "xchacha20-poly1305"}));
  }
  ScopedCpu cpu(NoAes);
  EXPECT_EQ(PreferredAEADAlgorithms(),
            (std::vector<std::string>{"xchacha20-poly1305", "aes-256-gcm"}));
  ClientHello hello;
  // No fixed random source is installed in this test, so only the length of the random bytes can
  // be checked.
  ASSERT_FALSE(NewClientHello("quic", true, true, &hello));
  EXPECT_EQ(hello.Capabilities.Crypto.Algorithms.front(), "xchacha20-poly1305");
  EXPECT_EQ(hello.Capabilities.Crypto.ClientRandom.size(), 32u);
}

TEST(Hello, ServerChoiceChecks) {
  ClientHello client;
  ASSERT_FALSE(base::json::Unmarshal(kClientHello, &client));
  // The two altered copies separate "not advertised" from "unknown": the server's choice is one
  // this code supports, but the offer lacks it.
  ClientHello xchacha_only = client;
  xchacha_only.Capabilities.Crypto.Algorithms = {"xchacha20-poly1305"};
  ClientHello no_udp_codec = client;
  no_udp_codec.Capabilities.Message.UDPPacketCodecs.clear();

  auto server = [](std::string codec, std::string udp, std::string algorithm, size_t random) {
    ServerHello s;
    s.Selected.Message = {std::move(codec), std::move(udp)};
    // Only the length of the random bytes matters to the check, so each case gives just a size.
    s.Selected.Crypto = {std::move(algorithm), Pattern(random)};
    // Set in every case, including those that must pass, to show that a server error text does not
    // affect the check.
    s.Error = "not looked at";
    return s;
  };
  struct Case {
    std::string name;
    const ClientHello* client;
    ServerHello server;
    // The full error text; an empty string means the choice must be accepted. In the last case all
    // four values are bad and only the codec is reported, which pins the order of the checks.
    std::string want;
  } cases[] = {
      {"all good", &client, server("json", "binary-v1", "aes-256-gcm", 32), ""},
      {"no UDP codec", &client, server("json", "", "xchacha20-poly1305", 32), ""},
      {"empty codec", &client, server("", "", "aes-256-gcm", 32),
       "unsupported selected message codec: "},
      {"other codec", &client, server("protobuf", "", "aes-256-gcm", 32),
       "unsupported selected message codec: protobuf"},
      {"other UDP codec", &client, server("json", "binary-v2", "aes-256-gcm", 32),
       "unsupported selected UDP packet codec: binary-v2"},
      {"UDP codec not offered", &no_udp_codec, server("json", "binary-v1", "aes-256-gcm", 32),
       "selected UDP packet codec was not advertised by client: binary-v1"},
      {"unknown algorithm", &client, server("json", "", "aes-128-gcm", 32),
       "unknown selected crypto algorithm: aes-128-gcm"},
      {"algorithm not offered", &xchacha_only, server("json", "", "aes-256-gcm", 32),
       "selected crypto algorithm was not advertised by client: aes-256-gcm"},
      {"short random", &client, server("json", "", "aes-256-gcm", 16),
       "invalid crypto server random length 16, want 32"},
      {"first failure wins", &client, server("xml", "binary-v9", "none", 0),
       "unsupported selected message codec: xml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateServerHelloForClient(*c.client, c.server).Text(), c.want) << c.name;
  }
}

TEST(Hello, TranscriptHashesThePayloadsAsTheyTravelled) {
  const auto client = base::AsBytes(kClientHello);
  const auto server = base::AsBytes(kServerHello);
  EXPECT_EQ(HexEncode(HashCryptoTranscript(client, server)), kTranscript);

  // One changed byte, an added blank or another key order: same JSON values, another hash.
  std::string changed = kServerHello;
  // The fifth byte from the end is the "=" before the closing quote and three braces; flipping its
  // low bit turns it into "<". The hash function does not parse its input, so the text need not
  // stay valid.
  changed[changed.size() - 5] ^= 1;
  std::string blank = std::string(" ") + kServerHello;
  std::string reordered =
      R"({"selected":{"crypto":{"algorithm":"aes-256-gcm","serverRandom":)"
      R"("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},"message":{"codec":"json",)"
      R"("udpPacketCodec":"binary-v1"}}})";
  // Each variant is tried once in either position, so both payloads are shown to affect the hash.
  for (const std::string& other : {changed, blank, reordered}) {
    EXPECT_NE(HexEncode(HashCryptoTranscript(client, base::AsBytes(other))), kTranscript);
    EXPECT_NE(HexEncode(HashCryptoTranscript(base::AsBytes(other), server)), kTranscript);
  }
  // The parts are not interchangeable.
  EXPECT_NE(HashCryptoTranscript(server, client), HashCryptoTranscript(client, server));
}

TEST(Hello, ClientCryptoContext) {
  CryptoContext ctx;
  ASSERT_FALSE(
      NewClientCryptoContext(base::AsBytes(kClientHello), base::AsBytes(kServerHello), &ctx));
  EXPECT_EQ(ctx.Algorithm, "aes-256-gcm");
  EXPECT_EQ(HexEncode(ctx.TranscriptHash), kTranscript);

  // Only the start of the message is compared, because the rest of a decoding error is the JSON
  // parser's own wording. The third case also lacks a server random, but the algorithm check comes
  // first.
  struct Case {
    std::string client, server, want_prefix;
  } cases[] = {
      {"{", kServerHello, "decode ClientHello transcript: "},
      {kClientHello, "[]", "decode ServerHello transcript: "},
      {kClientHello, R"({"selected":{"message":{"codec":"json"},"crypto":{"algorithm":"x"}}})",
       "unknown selected crypto algorithm: x"},
  };
  for (const auto& c : cases) {
    base::Error err =
        NewClientCryptoContext(base::AsBytes(c.client), base::AsBytes(c.server), &ctx);
    // A search from the end limited to position 0 returns 0 only when the text starts with the
    // prefix. A call that wrongly succeeds has an empty text and fails here too.
    EXPECT_EQ(err.Text().rfind(c.want_prefix, 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace qev::proto::wire
