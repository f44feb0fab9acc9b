// Test support: whole IPv4 and IPv6 packets with valid checksums, as a kernel accepts them from a
// TUN device, and the fields a test looks at in packets that come out of one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"

namespace qev::platform::tun::testns {

// A UDP datagram from src:sport to dst:dport carrying `payload`; IPv4 or IPv6 as the addresses
// are (both of one family).
std::vector<uint8_t> UDPPacket(const base::IP& src, int sport, const base::IP& dst, int dport,
                               std::string_view payload);
// An ICMP (IPv4) or ICMPv6 echo request, or its reply when `reply`, with `id`, `seq` and `payload`.
std::vector<uint8_t> EchoPacket(const base::IP& src, const base::IP& dst, bool reply, int id,
                                int seq, std::string_view payload);

// What a test reads of a packet: version 4 or 6 (0 for neither), the addresses, the transport
// protocol (17 UDP, 1 ICMP, 58 ICMPv6), and the transport header's first four bytes and what
// follows (the ports of UDP; type, code and checksum of ICMP).
struct Packet {
  int version = 0;
  base::IP src, dst;
  int protocol = 0;
  std::vector<uint8_t> transport;  // the transport header and payload
};
Packet Parse(std::span<const uint8_t> packet);

// The UDP payload of `p`, or "" when it is not UDP.
std::string UDPPayload(const Packet& p);
// The source port of a UDP packet.
int UDPSourcePort(const Packet& p);

}  // namespace qev::platform::tun::testns
