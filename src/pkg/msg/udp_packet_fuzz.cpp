// Decodes arbitrary compact UDP packet bodies. Whatever decodes must encode again, decode to the
// same packet (addresses compared in normal form, so a mapped IPv4 address equals its 4-byte
// form), and encode a second time to the same bytes.
#include <cstddef>
#include <cstdint>

#include "pkg/msg/udp_packet.h"

namespace {

bool SameAddr(const std::optional<qev::msg::UDPAddr>& a,
              const std::optional<qev::msg::UDPAddr>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->ip.Equal(b->ip) && a->port == b->port && a->zone == b->zone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<qev::msg::UDPPacket> p;
  if (qev::msg::DecodeUDPPacketBinary(std::span<const uint8_t>(data, size), &p)) return 0;
  std::vector<uint8_t> body;
  if (qev::msg::EncodeUDPPacketBinary(p.get(), &body)) __builtin_trap();
  std::shared_ptr<qev::msg::UDPPacket> again;
  if (qev::msg::DecodeUDPPacketBinary(body, &again)) __builtin_trap();
  if (again->Content != p->Content || !SameAddr(again->LocalAddr, p->LocalAddr) ||
      !SameAddr(again->RemoteAddr, p->RemoteAddr)) {
    __builtin_trap();
  }
  std::vector<uint8_t> body2;
  if (qev::msg::EncodeUDPPacketBinary(again.get(), &body2) || body2 != body) __builtin_trap();
  return 0;
}
