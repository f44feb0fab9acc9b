// Wire v2 framing: the stream preface and the typed frames.
//
// Preface, written by the client once as the first bytes of every v2 stream it opens (never
// answered): "QEV" 00 02 0D 0A (7 bytes).
//
// Frame, both directions (integers big-endian):
//   offset 0   2 bytes    type
//   offset 2   2 bytes    flags, must be 0
//   offset 4   4 bytes    payload length
//   offset 8   length     payload
// Types: 1 ClientHelloFrame, 2 ServerHelloFrame (the hellos as JSON), 16 MessageFrame (a 2-byte
// message code, then the message's JSON or the binary UDP packet body of code 19).
//
// A frame `Conn` accepts payloads up to its limit in both directions and holds no state between
// calls: a read takes exactly one frame's bytes (nothing ahead), a write sends the header and the
// payload in two writes. After a failed read the stream position is undefined. One reading and
// one writing task at most; two writers could interleave a header with another payload.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json/json.h"

namespace qev::proto::wire {

inline constexpr uint8_t kMagic[7] = {'Q', 'E', 'V', 0x00, 0x02, 0x0D, 0x0A};
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint32_t kDefaultMaxFramePayloadSize = 65536;

enum FrameType : uint16_t {
  ClientHelloFrame = 1,
  ServerHelloFrame = 2,
  MessageFrame = 16,
};

struct Frame {
  uint16_t Type = 0;
  uint16_t Flags = 0;
  std::vector<uint8_t> Payload;
};

// Writes the 7 preface bytes in one write.
base::Error WriteMagic(base::Writer& w);
// WriteMagic when `wireProtocol` is "v2"; nothing otherwise.
base::Error WriteMagicIfV2(base::Writer& w, std::string_view wireProtocol);

// A frame of `type` whose payload is the JSON of `value`.
template <class T>
base::Error NewJSONFrame(uint16_t type, const T& value, Frame* out) {
  std::string text;
  if (base::Error err = base::json::Marshal(value, &text)) return err;
  out->Type = type;
  out->Flags = 0;
  out->Payload.assign(text.begin(), text.end());
  return {};
}

// "unexpected frame type %d, want %d".
base::Error UnexpectedFrameType(uint16_t got, uint16_t want);

class Conn {
 public:
  // Frames over `stream`, which the Conn keeps alive.
  Conn(base::ConnPtr stream, uint32_t maxFramePayloadSize)
      : rw_(std::move(stream)), max_payload_(maxFramePayloadSize) {}

  base::Error ReadFrame(Frame* out);
  base::Error WriteFrame(const Frame& frame);

  template <class T>
  base::Error WriteJSONFrame(uint16_t type, const T& value) {
    Frame frame;
    if (base::Error err = NewJSONFrame(type, value, &frame)) return err;
    return WriteFrame(frame);
  }
  // Reads a frame, which must be of `type`, and decodes its payload into `target`.
  template <class T>
  base::Error ReadJSONFrame(uint16_t type, T* target) {
    Frame frame;
    if (base::Error err = ReadFrame(&frame)) return err;
    if (frame.Type != type) return UnexpectedFrameType(frame.Type, type);
    return UnmarshalFrame(frame, target);
  }
  template <class T>
  static base::Error UnmarshalFrame(const Frame& frame, T* target) {
    return base::json::Unmarshal(base::AsString(frame.Payload), target);
  }

  const base::ConnPtr& stream() const { return rw_; }
  uint32_t maxFramePayloadSize() const { return max_payload_; }

 private:
  base::Error CheckFrame(uint16_t flags, uint64_t length) const;

  base::ConnPtr rw_;
  uint32_t max_payload_;
};

// A frame Conn over `stream` with the given payload limit.
inline std::shared_ptr<Conn> NewConn(base::ConnPtr stream, uint32_t maxFramePayloadSize) {
  return std::make_shared<Conn>(std::move(stream), maxFramePayloadSize);
}

}  // namespace qev::proto::wire
