// Wire layout of a KCP segment, shared by the reader and the writer of the engine.
//
// A datagram carries one or more segments back to back. Each segment is a 24-byte header
// followed by `len` bytes of payload; every field is little-endian:
//
//   offset  size  field
//        0     4  conv   conversation id (both ends of a session use the same one)
//        4     1  cmd    kCmdPush, kCmdAck, kCmdWindowAsk or kCmdWindowTell
//        5     1  frg    fragments still to follow in this message (always 0 in stream mode)
//        6     2  wnd    free slots in the sender's receive window
//        8     4  ts     sender's timestamp in ms (an ack echoes the ts of the pushed segment)
//       12     4  sn     sequence number (for an ack: the sequence number acknowledged)
//       16     4  una    every sequence number below una has been received in order
//       20     4  len    payload length
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qev::platform::kcp {

inline constexpr size_t kOverhead = 24;
// Offset of `sn` in the header, for peeking at a datagram without decoding it.
inline constexpr size_t kSnOffset = 12;

inline constexpr uint8_t kCmdPush = 81;        // data
inline constexpr uint8_t kCmdAck = 82;         // acknowledgement of one segment
inline constexpr uint8_t kCmdWindowAsk = 83;   // asks the peer for its window size
inline constexpr uint8_t kCmdWindowTell = 84;  // tells the peer our window size

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Writes the header at `p` (kOverhead bytes) and returns the position after it.
inline uint8_t* EncodeHeader(uint8_t* p, const SegmentHeader& h) {
  PutU32(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  PutU16(p + 6, h.wnd);
  PutU32(p + 8, h.ts);
  PutU32(p + 12, h.sn);
  PutU32(p + 16, h.una);
  PutU32(p + 20, h.len);
  return p + kOverhead;
}

// Reads a header from `p`, which must hold at least kOverhead bytes.
inline SegmentHeader DecodeHeader(const uint8_t* p) {
  SegmentHeader h;
  h.conv = GetU32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = GetU16(p + 6);
  h.ts = GetU32(p + 8);
  h.sn = GetU32(p + 12);
  h.una = GetU32(p + 16);
  h.len = GetU32(p + 20);
  return h;
}

// Signed distance between two wrapping 32-bit counters (sequence numbers, ms timestamps).
inline int32_t TimeDiff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

}  // namespace qev::platform::kcp
