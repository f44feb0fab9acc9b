/*
 * Builds checksummed UDP and ICMP echo packets byte by byte, and takes packets apart again. A
 * builder fills a transport segment with its checksum field left zero; Wrap then computes that
 * checksum, writes the IPv4 or IPv6 header and appends the segment. Parse goes the other way and
 * yields a Packet, from which the UDP accessors read. Multi-byte fields are in network byte order.
 */
#include "platform/tun/testns/packets.h"

namespace qev::platform::tun::testns {
namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words to `sum` without folding the carries, so that partial sums can be
// chained. An odd last byte counts as the high half of a word: {0x12} adds 0x1200.
uint32_t Sum(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<uint32_t>(b[i]) << 8;
    if (i + 1 < b.size()) sum += b[i + 1];
  }
  return sum;
}

// Carries are added back until none is left, as one pass can make a new one: 0x2fffe gives
// 0x10000, then 1, and the result is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The sum of the pseudo-header of a transport segment of `len` bytes and `proto`.
uint32_t PseudoSum(const base::IP& src, const base::IP& dst, int proto, size_t len) {
  uint32_t sum = Sum(src.Bytes()) + Sum(dst.Bytes());
  return sum + static_cast<uint32_t>(proto) + static_cast<uint32_t>(len & 0xffff) +
         static_cast<uint32_t>(len >> 16);
}

// The IP packet around `segment` (its checksum at `csum_at`, counted with the pseudo-header
// when `pseudo`).
std::vector<uint8_t> Wrap(const base::IP& src, const base::IP& dst, int proto,
                          std::vector<uint8_t> segment, size_t csum_at, bool pseudo) {
  uint32_t sum = Sum(segment, pseudo ? PseudoSum(src, dst, proto, segment.size()) : 0);
  uint16_t c = Fold(sum);
  // In UDP a checksum field of zero means that none was computed, so a computed zero goes out as
  // its one's-complement equal, 0xffff.
  if (proto == 17 && c == 0) c = 0xffff;
  Put16(segment, csum_at, c);
  std::vector<uint8_t> out;
  if (src.size() == 4) {
    out.assign(20, 0);
    out[0] = 0x45;
    Put16(out, 2, static_cast<uint32_t>(20 + segment.size()));
    out[8] = 64;
    out[9] = static_cast<uint8_t>(proto);
    std::copy(src.Bytes().begin(), src.Bytes().end(), out.begin() + 12);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), out.begin() + 16);
    // Must follow the other header fields, while bytes 10 and 11 are still zero, since the sum
    // covers the whole header.
    Put16(out, 10, Fold(Sum(out)));
  } else {
    out.assign(40, 0);
    out[0] = 0x60;
    // IPv6 counts what follows its 40-byte header, while the IPv4 length includes the header.
    Put16(out, 4, static_cast<uint32_t>(segment.size()));
    out[6] = static_cast<uint8_t>(proto);
    out[7] = 64;
    std::copy(src.Bytes().begin(), src.Bytes().end(), out.begin() + 8);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), out.begin() + 24);
  }
  out.insert(out.end(), segment.begin(), segment.end());
  return out;
}

}  // namespace

std::vector<uint8_t> UDPPacket(const base::IP& src, int sport, const base::IP& dst, int dport,
                               std::string_view payload) {
  std::vector<uint8_t> seg(8);
  Put16(seg, 0, static_cast<uint32_t>(sport));
  Put16(seg, 2, static_cast<uint32_t>(dport));
  Put16(seg, 4, static_cast<uint32_t>(8 + payload.size()));
  seg.insert(seg.end(), payload.begin(), payload.end());
  return Wrap(src, dst, 17, std::move(seg), 6, true);
}

std::vector<uint8_t> EchoPacket(const base::IP& src, const base::IP& dst, bool reply, int id,
                                int seq, std::string_view payload) {
  const bool v4 = src.size() == 4;
  std::vector<uint8_t> seg(8);
  seg[0] = v4 ? (reply ? 0 : 8) : (reply ? 129 : 128);
  Put16(seg, 4, static_cast<uint32_t>(id));
  Put16(seg, 6, static_cast<uint32_t>(seq));
  seg.insert(seg.end(), payload.begin(), payload.end());
  // ICMPv6 counts the pseudo-header in its checksum; ICMP for IPv4 does not.
  return Wrap(src, dst, v4 ? 1 : 58, std::move(seg), 2, !v4);
}

Packet Parse(std::span<const uint8_t> b) {
  Packet p;
  if (b.empty()) return p;
  if (b[0] >> 4 == 4 && b.size() >= 20) {
    const size_t ihl = (b[0] & 0x0f) * 4u;
    // A header length below 20 or past the end leaves version 0. With options, a first byte of
    // 0x46 gives 24, and the transport starts there.
    if (ihl < 20 || ihl > b.size()) return p;
    p.version = 4;
    p.src = *base::IP::FromBytes(b.subspan(12, 4));
    p.dst = *base::IP::FromBytes(b.subspan(16, 4));
    p.protocol = b[9];
    p.transport.assign(b.begin() + static_cast<ptrdiff_t>(ihl), b.end());
  } else if (b[0] >> 4 == 6 && b.size() >= 40) {
    p.version = 6;
    p.src = *base::IP::FromBytes(b.subspan(8, 16));
    p.dst = *base::IP::FromBytes(b.subspan(24, 16));
    p.protocol = b[6];
    p.transport.assign(b.begin() + 40, b.end());
  }
  return p;
}

std::string UDPPayload(const Packet& p) {
  if (p.protocol != 17 || p.transport.size() < 8) return "";
  return std::string(p.transport.begin() + 8, p.transport.end());
}

int UDPSourcePort(const Packet& p) {
  if (p.transport.size() < 2) return 0;
  return p.transport[0] << 8 | p.transport[1];
}

}  // namespace qev::platform::tun::testns
