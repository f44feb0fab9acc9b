// The wire layout of STUN messages (all integers big-endian):
//
//   offset 0    2 bytes   message type; its two most significant bits are 0
//   offset 2    2 bytes   length of the attributes after the header, a multiple of 4
//   offset 4    4 bytes   magic cookie 0x2112A442
//   offset 8   12 bytes   transaction id
//   offset 20  length     attributes
//
// An attribute: type (2 bytes), value length without padding (2 bytes), the value, then 0 to 3
// padding bytes up to a multiple of 4. An address value: reserved byte, family (1 IPv4 with 4
// address bytes, 2 IPv6 with 16), port (2 bytes), address; exactly 4 + address length bytes. In
// the XOR-coded form the port is XORed with the cookie's top half and the address with the
// cookie followed by the transaction id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qev::vantik::net::stun {

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTransactionIDSize = 12;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kAttributeAlign = 4;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrErrorCode = 0x0009;

inline constexpr uint8_t kFamilyIPv4 = 1;
inline constexpr uint8_t kFamilyIPv6 = 2;

// ERROR-CODE reason bounds.
inline constexpr size_t kMaxReasonBytes = 763;
inline constexpr size_t kMaxReasonChars = 128;  // exclusive

}  // namespace qev::vantik::net::stun
