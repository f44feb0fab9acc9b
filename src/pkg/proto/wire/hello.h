// The wire v2 session hellos, the client's check of the server's choice, the transcript hash.
//
// On a v2 control stream the client sends a `ClientHello` (offered codecs and AEAD algorithms
// with 32 random bytes) and the server answers with a `ServerHello` (one choice of each with 32
// random bytes of its own), both as JSON payloads of hello frames (frame.h). Keys are lower camel
// case; a member is left out when empty, except that the nested objects are always written.
//
// The transcript hash is SHA-256 over transcriptLabel (labels.h) and then, for the client hello
// and then the server hello: 00, "client hello" / "server hello", 00, the payload's length
// (unsigned 64-bit big-endian), the payload bytes exactly as they travelled (never re-encoded).
//
// All functions are pure (apart from the random source and the processor features, read once)
// and may be called from any task.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace qev::proto::wire {

struct BootstrapInfo {
  std::string Transport;  // "tcp", "kcp", "quic", "websocket" or "wss"
  bool TLS = false;
  bool TCPMux = false;
};
struct MessageCapabilities {
  std::vector<std::string> Codecs;           // always ["json"]
  std::vector<std::string> UDPPacketCodecs;  // always ["binary-v1"]
};
struct CryptoCapabilities {
  std::vector<std::string> Algorithms;  // in order of preference
  std::vector<uint8_t> ClientRandom;    // 32 bytes
};
struct ClientCapabilities {
  MessageCapabilities Message;
  CryptoCapabilities Crypto;
};
struct ClientHello {
  BootstrapInfo Bootstrap;
  ClientCapabilities Capabilities;
};

struct MessageSelection {
  std::string Codec;           // must be "json"
  std::string UDPPacketCodec;  // "" (UDP packets as JSON messages) or "binary-v1"
};
struct CryptoSelection {
  std::string Algorithm;
  std::vector<uint8_t> ServerRandom;  // must be 32 bytes
};
struct ServerSelection {
  MessageSelection Message;
  CryptoSelection Crypto;
};
struct ServerHello {
  ServerSelection Selected;
  std::string Error;  // non-empty when the server refuses the session
};

// What a successful hello exchange agrees on.
struct CryptoContext {
  std::string Algorithm;
  std::array<uint8_t, 32> TranscriptHash{};
};

inline constexpr size_t kCryptoRandomSize = 32;
inline constexpr std::string_view kMessageCodecJSON = "json";
inline constexpr std::string_view kUDPPacketCodecBinaryV1 = "binary-v1";

// Both AEAD algorithms, AES-GCM first when the processor has fast AES-GCM (AES, PCLMULQDQ,
// SSE4.1 and SSSE3), else XChaCha20-Poly1305 first.
std::vector<std::string> PreferredAEADAlgorithms();
bool IsSupportedAEADAlgorithm(std::string_view name);
// Whether `list` contains `value`.
bool Supports(const std::vector<std::string>& list, std::string_view value);

// A hello with the bootstrap from the arguments, the codecs, the preferred algorithms and 32 new
// random bytes.
base::Error NewClientHello(std::string_view transport, bool tls, bool tcpMux, ClientHello* out);

// Nothing, or the first failing check of the server's choice against the client's offer (the
// server's "error" member is not looked at).
base::Error ValidateServerHelloForClient(const ClientHello& clientHello,
                                         const ServerHello& serverHello);

// Decodes the two hello payloads (exactly as they travelled), checks the server's choice and
// gives the selected algorithm with the transcript hash.
base::Error NewClientCryptoContext(std::span<const uint8_t> clientHelloPayload,
                                   std::span<const uint8_t> serverHelloPayload, CryptoContext* out);

std::array<uint8_t, 32> HashCryptoTranscript(std::span<const uint8_t> clientHelloPayload,
                                             std::span<const uint8_t> serverHelloPayload);

const base::json::Record& JsonRecord(const BootstrapInfo*);
const base::json::Record& JsonRecord(const MessageCapabilities*);
const base::json::Record& JsonRecord(const CryptoCapabilities*);
const base::json::Record& JsonRecord(const ClientCapabilities*);
const base::json::Record& JsonRecord(const ClientHello*);
const base::json::Record& JsonRecord(const MessageSelection*);
const base::json::Record& JsonRecord(const CryptoSelection*);
const base::json::Record& JsonRecord(const ServerSelection*);
const base::json::Record& JsonRecord(const ServerHello*);

}  // namespace qev::proto::wire
