// PROXY protocol headers, versions 1 and 2: the addresses of the original connection, sent to a
// local service before the data.
//
// Version 1, one text line:
//   "PROXY TCP4 <src ip> <dst ip> <src port> <dst port>\r\n" (TCP6 for IPv6), or
//   "PROXY UNKNOWN\r\n" for anything but TCP
// Version 2, binary (integers big-endian):
//   signature  12 bytes  0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A
//   ver|cmd     1 byte   0x2 in the high half; command 0 LOCAL or 1 PROXY in the low half
//   fam|proto   1 byte   0x11 TCP/IPv4, 0x12 UDP/IPv4, 0x21 TCP/IPv6, 0x22 UDP/IPv6, 0x00 unspec
//   length      2 bytes  of the address block: 12 (IPv4), 36 (IPv6) or 0
//   addresses   source IP, destination IP, source port (2), destination port (2)
// so a version-2 header is 28 bytes for IPv4 and 52 for IPv6.
//
// Pure functions on plain values.
#pragma once

#include <cstdint>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace qev::platform::proxyproto {

inline constexpr uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

enum class Command : uint8_t { kLocal = 0x0, kProxy = 0x1 };

enum class Transport : uint8_t {
  kUnspec = 0x00,
  kTCPv4 = 0x11,
  kUDPv4 = 0x12,
  kTCPv6 = 0x21,
  kUDPv6 = 0x22,
};

struct Header {
  int version = 2;  // 1 or 2
  Command command = Command::kProxy;
  Transport transport = Transport::kUnspec;
  base::IPPort source;
  base::IPPort destination;
};

// The header's bytes. Fails for a version other than 1 and 2, and for addresses that do not fit
// the transport (an IPv6 address under IPv4, a port out of range, no IP).
base::Error Format(const Header& h, std::vector<uint8_t>* out);

}  // namespace qev::platform::proxyproto
