/*
 * Decodes the fixed part of IP headers into plain values and tests addresses against network
 * prefixes. Each parser checks the packet's length before it reads at fixed offsets, and returns a
 * default header beside the error when the check fails. Networks and the addresses asked about
 * both pass through `Canonical`, so an IPv4 address and its IPv4-mapped form compare as the same 4
 * bytes.
 */
#include "pkg/vnet/packet.h"

#include <algorithm>

#include "base/format.h"

namespace qev::vnet {
namespace {

const base::Error kErrHeaderTooShort = base::NewError("header too short");
const base::Error kErrExtHeaderTooShort = base::NewError("extension header too short");

// Needs at + 1 < b.size(); the callers' length checks ensure it. Bytes 0x01, 0x02 give 258.
int Be16(std::span<const uint8_t> b, size_t at) {
  return b[at] << 8 | b[at + 1];
}

// `ip` in its 4-byte form when it is IPv4, else as given.
base::IP Canonical(const base::IP& ip) {
  std::optional<base::IP> v4 = ip.To4();
  return v4 ? *v4 : ip;
}

}  // namespace

IPv4Result ParseIPv4Header(std::span<const uint8_t> b) {
  if (b.size() < 20) return {{}, kErrHeaderTooShort};
  // The low four bits count 4-byte words: 6 gives 24 bytes.
  const int len = (b[0] & 0x0f) << 2;
  if (static_cast<size_t>(len) > b.size()) return {{}, kErrExtHeaderTooShort};
  IPv4Header h;
  h.Len = len;
  h.TotalLen = Be16(b, 2);
  h.ID = Be16(b, 4);
  h.Flags = Be16(b, 6) >> 13;
  h.Src = *base::IP::FromBytes(b.subspan(12, 4));
  h.Dst = *base::IP::FromBytes(b.subspan(16, 4));
  return {h, {}};
}

IPv6Result ParseIPv6Header(std::span<const uint8_t> b) {
  if (b.size() < 40) return {{}, kErrHeaderTooShort};
  IPv6Header h;
  // The class straddles two bytes: 0x6a, 0xb0 gives 0xa0 | 0x0b = 0xab.
  h.TrafficClass = (b[0] & 0x0f) << 4 | b[1] >> 4;
  h.PayloadLen = Be16(b, 4);
  h.Src = *base::IP::FromBytes(b.subspan(8, 16));
  h.Dst = *base::IP::FromBytes(b.subspan(24, 16));
  return {h, {}};
}

int PacketVersion(std::span<const uint8_t> packet) {
  return packet.empty() ? 0 : packet[0] >> 4;
}

IPNet::IPNet(const base::IP& ip, int prefix) : ip_(Canonical(ip)) {
  const int max = ip_.size() == 4 ? 32 : 128;
  prefix_ = std::clamp(prefix, 0, max);
}

IPNet IPNet::Host(const base::IP& ip) {
  return IPNet(ip, ip.IsV4() ? 32 : 128);
}

bool IPNet::Contains(const base::IP& ip) const {
  const base::IP x = Canonical(ip);
  if (x.size() != ip_.size() || x.empty()) return false;
  std::span<const uint8_t> a = ip_.Bytes(), b = x.Bytes();
  const int whole = prefix_ / 8, rest = prefix_ % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  // A full-length prefix must end here: for /32, `whole` is 4 and a[4] would lie past the end.
  if (rest == 0) return true;
  // For /25, `whole` is 3 and `rest` is 1, so the mask is 0x80.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string IPNet::String() const {
  return base::Sprintf("%s/%d", ip_.String(), prefix_);
}

}  // namespace qev::vnet
