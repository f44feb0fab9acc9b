// The multiplexer's frame format, shared by the session's reader and writer.
//
// Every frame begins with a 12-byte header; all numbers are big-endian:
//
//   version (1 byte, always 0) | type (1) | flags (2) | stream id (4) | length (4)
//
// The length means, by type: Data, the number of payload bytes that follow the header;
// WindowUpdate, the increment of the sender's receive window (0 in a pure Fin or Rst); Ping, the
// ping id; GoAway, the go-away code. Ping and GoAway frames carry stream id 0. The flags may be
// combined; the stream flags count on Data and WindowUpdate frames alike, and on a Ping frame
// Syn marks a request and Ack a reply.
//
// `Header` is a plain value; any number of threads may read one that nobody writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"

namespace qev::yamux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

// The window every stream starts with at both ends.
inline constexpr uint32_t kInitialStreamWindow = 262144;

enum FrameType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum FrameFlag : uint16_t {
  kFlagSyn = 1,  // opens a stream; a ping request
  kFlagAck = 2,  // accepts a stream; a ping reply
  kFlagFin = 4,  // the sender sends no more data on the stream
  kFlagRst = 8,  // the stream is reset
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

class Header {
 public:
  uint8_t Version() const { return bytes_[0]; }
  uint8_t MsgType() const { return bytes_[1]; }
  uint16_t Flags() const { return base::big_endian::Uint16(std::span(bytes_).subspan(2)); }
  uint32_t StreamID() const { return base::big_endian::Uint32(std::span(bytes_).subspan(4)); }
  uint32_t Length() const { return base::big_endian::Uint32(std::span(bytes_).subspan(8)); }
  // "Vsn:0 Type:1 Flags:0 StreamID:7 Length:0".
  std::string String() const;

  // Fills the header, version 0.
  void Encode(uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length) {
    bytes_[0] = kProtoVersion;
    bytes_[1] = type;
    base::big_endian::PutUint16(std::span(bytes_).subspan(2), flags);
    base::big_endian::PutUint32(std::span(bytes_).subspan(4), stream_id);
    base::big_endian::PutUint32(std::span(bytes_).subspan(8), length);
  }

  std::span<uint8_t, kHeaderSize> Bytes() { return bytes_; }
  std::span<const uint8_t, kHeaderSize> Bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kHeaderSize> bytes_{};
};

}  // namespace qev::yamux
