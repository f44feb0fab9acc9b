// IP packets as the virtual network sees them: the IPv4 and IPv6 header fields it routes and logs
// by, and IP networks (an address and a prefix length) that destinations are matched against.
//
// The parsers test only what routing needs: an IPv4 header fails when the packet has fewer than
// 20 bytes or its header-length field times 4 exceeds the packet; an IPv6 header when the packet
// has fewer than 40 bytes. No checksum or other field is checked. All of these are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/error.h"

namespace qev::vnet {

struct IPv4Header {
  int Len = 0;       // header length in bytes
  int TotalLen = 0;  // the total-length field
  int ID = 0;        // identification
  int Flags = 0;     // the three flag bits
  base::IP Src, Dst;
};
struct [[nodiscard]] IPv4Result {
  IPv4Header h;
  base::Error err;
};
IPv4Result ParseIPv4Header(std::span<const uint8_t> packet);

struct IPv6Header {
  int TrafficClass = 0;
  int PayloadLen = 0;
  base::IP Src, Dst;
};
struct [[nodiscard]] IPv6Result {
  IPv6Header h;
  base::Error err;
};
IPv6Result ParseIPv6Header(std::span<const uint8_t> packet);

// The IP version of a packet: the high four bits of its first byte (0 for an empty packet).
int PacketVersion(std::span<const uint8_t> packet);

// An IP network. An IPv4 network holds only IPv4 addresses (also when asked in their IPv4-mapped
// form); an IPv6 network only IPv6 ones.
class IPNet {
 public:
  // `ip` (4 or 16 bytes; an IPv4-mapped one counts as IPv4) with the first `prefix` bits
  // significant, at most 32 or 128.
  IPNet(const base::IP& ip, int prefix);
  // The network of one address: /32 for IPv4 (also IPv4-mapped), /128 for IPv6.
  static IPNet Host(const base::IP& ip);

  bool Contains(const base::IP& ip) const;
  // "10.0.0.2/32", "2001:db8::/64" (the address as given, host bits included).
  std::string String() const;
  const base::IP& ip() const { return ip_; }
  int prefix() const { return prefix_; }

 private:
  base::IP ip_;  // 4 bytes for IPv4, 16 for IPv6
  int prefix_;
};

}  // namespace qev::vnet
