/*
 * Builds the client's opening offer, checks the server's answer against it and binds both payloads
 * into one SHA-256 transcript hash. NewClientHello fills the offer from its arguments, the
 * processor's features and fresh random bytes. Once the answer is there, NewClientCryptoContext
 * decodes both payloads through the JsonRecord tables, runs ValidateServerHelloForClient and only
 * then hashes. The decoded structs serve the check alone and the hash takes the raw bytes, so
 * callers must keep both payloads unaltered. The JSON tables are built on first use and only read
 * after that.
 */
#include "pkg/proto/wire/hello.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/crypto/cpu.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/format.h"
#include "base/json/json.h"
#include "pkg/proto/wire/labels.h"
#include "vantik/crypto/aead.h"

namespace qev::proto::wire {

using base::json::Field;
using base::json::Record;

namespace {

template <auto Member>
Field Opt(std::string_view key) {
  // With this flag an empty value drops its key: TCPMux = false writes no "tcpMux" at all. Nested
  // structs use Field::Of without the flag.
  return Field::Of<Member>(key, base::json::kOmitEmpty);
}

// All four flags must be set. If one is missing, AES-GCM moves to second place in the offer but is
// still offered.
bool HasFastAESGCM() {
  base::crypto::CpuFeatures f = base::crypto::CurrentCpuFeatures();
  return f.aes && f.pclmulqdq && f.sse41 && f.ssse3;
}

base::Error newCryptoRandom(std::vector<uint8_t>* out) {
  // The vector gets its full length first because RandomBytes fills the span it is given and
  // cannot grow it. After a failure the content is not random, so the caller has to drop it, as
  // NewClientHello does.
  out->assign(kCryptoRandomSize, 0);
  if (base::Error err = base::crypto::RandomBytes(*out)) {
    return base::Errorf("generate crypto random: %w", err);
  }
  return {};
}

// One part of the transcript: 00, label, 00, length (u64 big-endian), payload.
void HashPart(base::crypto::Sha256& h, std::string_view label, std::span<const uint8_t> payload) {
  const uint8_t zero[1] = {0};
  uint8_t length[8];
  // The fixed eight-byte length marks where the payload ends, so bytes cannot move from one part
  // to the next and give the same hash input. A payload of 300 bytes writes 00 00 00 00 00 00 01
  // 2c.
  base::big_endian::PutUint64(length, payload.size());
  h.Update(zero);
  h.Update(base::AsBytes(label));
  h.Update(zero);
  h.Update(length);
  h.Update(payload);
}

}  // namespace

std::vector<std::string> PreferredAEADAlgorithms() {
  std::string gcm(vantik::crypto::kAEADAlgorithmAES256GCM);
  std::string xchacha(vantik::crypto::kAEADAlgorithmXChaCha20Poly1305);
  if (HasFastAESGCM()) return {gcm, xchacha};
  return {xchacha, gcm};
}

// The match is exact and case-sensitive. An empty name, which a ServerHello without "algorithm"
// decodes to, is refused.
bool IsSupportedAEADAlgorithm(std::string_view name) {
  return name == vantik::crypto::kAEADAlgorithmAES256GCM ||
         name == vantik::crypto::kAEADAlgorithmXChaCha20Poly1305;
}

bool Supports(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

base::Error NewClientHello(std::string_view transport, bool tls, bool tcpMux, ClientHello* out) {
  ClientHello hello;
  // Filled by position in the order Transport, TLS, TCPMux. Swapping the two flags here or in the
  // struct would still compile.
  hello.Bootstrap = {std::string(transport), tls, tcpMux};
  hello.Capabilities.Message.Codecs = {std::string(kMessageCodecJSON)};
  hello.Capabilities.Message.UDPPacketCodecs = {std::string(kUDPPacketCodecBinaryV1)};
  hello.Capabilities.Crypto.Algorithms = PreferredAEADAlgorithms();
  // The hello is a local up to this point, so a failing random source leaves *out as it was.
  if (base::Error err = newCryptoRandom(&hello.Capabilities.Crypto.ClientRandom)) return err;
  *out = std::move(hello);
  return {};
}

base::Error ValidateServerHelloForClient(const ClientHello& clientHello,
                                         const ServerHello& serverHello) {
  const MessageSelection& message = serverHello.Selected.Message;
  if (message.Codec != kMessageCodecJSON) {
    return base::Errorf("unsupported selected message codec: %s", message.Codec);
  }
  // An empty value is a valid choice even if the client offered a codec, so both codec checks are
  // skipped for it.
  if (!message.UDPPacketCodec.empty()) {
    if (message.UDPPacketCodec != kUDPPacketCodecBinaryV1) {
      return base::Errorf("unsupported selected UDP packet codec: %s", message.UDPPacketCodec);
    }
    // The offer is searched as well because this client hello may come from a decoded payload,
    // whose list can be empty.
    if (!Supports(clientHello.Capabilities.Message.UDPPacketCodecs, message.UDPPacketCodec)) {
      return base::Errorf("selected UDP packet codec was not advertised by client: %s",
                          message.UDPPacketCodec);
    }
  }
  const CryptoSelection& crypto = serverHello.Selected.Crypto;
  // Runs before the search in the offer so that a name this code does not know gets its own
  // message: "aes-128-gcm" is reported as unknown, not as unadvertised.
  if (!IsSupportedAEADAlgorithm(crypto.Algorithm)) {
    return base::Errorf("unknown selected crypto algorithm: %s", crypto.Algorithm);
  }
  if (!Supports(clientHello.Capabilities.Crypto.Algorithms, crypto.Algorithm)) {
    return base::Errorf("selected crypto algorithm was not advertised by client: %s",
                        crypto.Algorithm);
  }
  if (crypto.ServerRandom.size() != kCryptoRandomSize) {
    return base::Errorf("invalid crypto server random length %d, want %d",
                        crypto.ServerRandom.size(), kCryptoRandomSize);
  }
  return {};
}

base::Error NewClientCryptoContext(std::span<const uint8_t> clientHelloPayload,
                                   std::span<const uint8_t> serverHelloPayload,
                                   CryptoContext* out) {
  ClientHello client;
  if (base::Error err = base::json::Unmarshal(base::AsString(clientHelloPayload), &client)) {
    return base::Errorf("decode ClientHello transcript: %w", err);
  }
  ServerHello server;
  if (base::Error err = base::json::Unmarshal(base::AsString(serverHelloPayload), &server)) {
    return base::Errorf("decode ServerHello transcript: %w", err);
  }
  // Both writes to *out come after the last check, so a failed call leaves the caller's context
  // untouched.
  if (base::Error err = ValidateServerHelloForClient(client, server)) return err;
  out->Algorithm = server.Selected.Crypto.Algorithm;
  // Hashes the payload spans, not the decoded structs. Encoding those again could change blanks or
  // key order, and the result would no longer match the server's hash.
  out->TranscriptHash = HashCryptoTranscript(clientHelloPayload, serverHelloPayload);
  return {};
}

std::array<uint8_t, 32> HashCryptoTranscript(std::span<const uint8_t> clientHelloPayload,
                                             std::span<const uint8_t> serverHelloPayload) {
  base::crypto::Sha256 h;
  // The client part must come before the server part on both ends. Each part adds 1 + 12 + 1 + 8 =
  // 22 bytes to its payload, so the whole input is 29 + 22 + 22 = 73 bytes plus the two payloads.
  h.Update(base::AsBytes(transcriptLabel));
  HashPart(h, "client hello", clientHelloPayload);
  HashPart(h, "server hello", serverHelloPayload);
  return h.Sum();
}

// The pointer only selects the overload and is not read, so it may be null. The static is built
// once, on the first call, which C++ makes thread-safe. Fields are written in the order listed,
// and the test vectors depend on that order; the same holds for the tables below.
const Record& JsonRecord(const BootstrapInfo*) {
  static const Record r("wire.BootstrapInfo", {
                                                  Opt<&BootstrapInfo::Transport>("transport"),
                                                  Opt<&BootstrapInfo::TLS>("tls"),
                                                  Opt<&BootstrapInfo::TCPMux>("tcpMux"),
                                              });
  return r;
}

const Record& JsonRecord(const MessageCapabilities*) {
  static const Record r("wire.MessageCapabilities",
                        {
                            Opt<&MessageCapabilities::Codecs>("codecs"),
                            Opt<&MessageCapabilities::UDPPacketCodecs>("udpPacketCodecs"),
                        });
  return r;
}

const Record& JsonRecord(const CryptoCapabilities*) {
  static const Record r("wire.CryptoCapabilities",
                        {
                            Opt<&CryptoCapabilities::Algorithms>("algorithms"),
                            Opt<&CryptoCapabilities::ClientRandom>("clientRandom"),
                        });
  return r;
}

const Record& JsonRecord(const ClientCapabilities*) {
  static const Record r("wire.ClientCapabilities",
                        {
                            Field::Of<&ClientCapabilities::Message>("message"),  // always written
                            Field::Of<&ClientCapabilities::Crypto>("crypto"),    // always written
                        });
  return r;
}

const Record& JsonRecord(const ClientHello*) {
  static const Record r(
      "wire.ClientHello",
      {
          Field::Of<&ClientHello::Bootstrap>("bootstrap"),        // always written
          Field::Of<&ClientHello::Capabilities>("capabilities"),  // always written
      });
  return r;
}

const Record& JsonRecord(const MessageSelection*) {
  // A key missing from the input leaves its string empty. Validation accepts that for
  // "udpPacketCodec" but refuses it for "codec".
  static const Record r("wire.MessageSelection",
                        {
                            Opt<&MessageSelection::Codec>("codec"),
                            Opt<&MessageSelection::UDPPacketCodec>("udpPacketCodec"),
                        });
  return r;
}

const Record& JsonRecord(const CryptoSelection*) {
  // Without "serverRandom" the vector stays empty and validation reports length 0, want 32.
  static const Record r("wire.CryptoSelection",
                        {
                            Opt<&CryptoSelection::Algorithm>("algorithm"),
                            Opt<&CryptoSelection::ServerRandom>("serverRandom"),
                        });
  return r;
}

const Record& JsonRecord(const ServerSelection*) {
  static const Record r("wire.ServerSelection",
                        {
                            Field::Of<&ServerSelection::Message>("message"),  // always written
                            Field::Of<&ServerSelection::Crypto>("crypto"),    // always written
                        });
  return r;
}

const Record& JsonRecord(const ServerHello*) {
  static const Record r("wire.ServerHello",
                        {
                            Field::Of<&ServerHello::Selected>("selected"),  // always written
                            Opt<&ServerHello::Error>("error"),
                        });
  return r;
}

}  // namespace qev::proto::wire
