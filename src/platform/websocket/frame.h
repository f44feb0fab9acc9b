// The WebSocket frame layout (RFC 6455 section 5.2), shared by the reader and the writer:
//
//   byte 0: FIN (0x80), RSV1-3 (0x70, zero without extensions), opcode (0x0f)
//   byte 1: MASK (0x80), payload length (0x7f): 0-125 as is, 126: a 2-byte length follows,
//           127: an 8-byte length follows (big-endian, top bit zero)
//   then the 4-byte masking key when MASK is set, then the payload.
//
// Frames from a client are masked, frames from a server are not. Control frames (close, ping,
// pong) carry at most 125 bytes and are never fragmented.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qev::platform::websocket {

inline constexpr uint8_t kFin = 0x80;
inline constexpr uint8_t kRsvBits = 0x70;
inline constexpr uint8_t kOpcodeBits = 0x0f;
inline constexpr uint8_t kMaskBit = 0x80;
inline constexpr uint8_t kLenBits = 0x7f;
inline constexpr uint8_t kLen16 = 126;
inline constexpr uint8_t kLen64 = 127;

inline constexpr uint8_t kOpContinuation = 0x0;
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xa;

inline constexpr size_t kMaxControlPayload = 125;
// The longest frame header: 2 bytes, an 8-byte length and a masking key.
inline constexpr size_t kMaxHeader = 14;

// Close status codes used here.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;

// Appended to the client's key before hashing it into the server's accept value.
inline constexpr const char* kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace qev::platform::websocket
