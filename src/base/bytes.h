// Byte views and fixed-width integers in network byte order.
//
// `AsBytes` views text as bytes and `AsString` views bytes as text, without copying: the view
// lives as long as what it views. The big-endian helpers read and write integers at the start of
// a span that must be long enough. All functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev::base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::span<uint8_t> AsWritableBytes(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

namespace big_endian {

inline uint16_t Uint16(std::span<const uint8_t> b) {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t Uint32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}
inline uint64_t Uint64(std::span<const uint8_t> b) {
  return uint64_t{Uint32(b)} << 32 | Uint32(b.subspan(4));
}
inline void PutUint16(std::span<uint8_t> b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void PutUint32(std::span<uint8_t> b, uint32_t v) {
  PutUint16(b, static_cast<uint16_t>(v >> 16));
  PutUint16(b.subspan(2), static_cast<uint16_t>(v));
}
inline void PutUint64(std::span<uint8_t> b, uint64_t v) {
  PutUint32(b, static_cast<uint32_t>(v >> 32));
  PutUint32(b.subspan(4), static_cast<uint32_t>(v));
}

}  // namespace big_endian
}  // namespace qev::base
