#include "platform/proxyproto/proxyproto.h"

#include "base/bytes.h"
#include "base/format.h"

namespace qev::platform::proxyproto {
namespace {

bool IsV4(Transport t) {
  return t == Transport::kTCPv4 || t == Transport::kUDPv4;
}

// The address bytes of `ep` for the transport's family; false when it does not fit.
bool AddressBytes(const base::IPPort& ep, bool v4, base::IP* out) {
  if (ep.port < 0 || ep.port > 65535 || ep.ip.empty()) return false;
  if (v4) {
    std::optional<base::IP> ip = ep.ip.To4();
    if (!ip) return false;
    *out = *ip;
  } else {
    *out = ep.ip.To16();
  }
  return true;
}

// An IPv6 text for the version-1 line: an IPv4 address in IPv4-mapped form.
std::string V6Text(const base::IP& ip) {
  if (ip.IsV4()) return "::ffff:" + ip.String();
  return ip.String();
}

base::Error FormatV1(const Header& h, std::vector<uint8_t>* out) {
  std::string line;
  if (h.transport == Transport::kTCPv4 || h.transport == Transport::kTCPv6) {
    bool v4 = h.transport == Transport::kTCPv4;
    base::IP src, dst;
    if (!AddressBytes(h.source, v4, &src) || !AddressBytes(h.destination, v4, &dst)) {
      return base::NewError("proxyproto: addresses do not fit the transport");
    }
    line = base::Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6",
                         v4 ? src.String() : V6Text(src), v4 ? dst.String() : V6Text(dst),
                         h.source.port, h.destination.port);
  } else {
    line = "PROXY UNKNOWN\r\n";
  }
  out->assign(line.begin(), line.end());
  return {};
}

base::Error FormatV2(const Header& h, std::vector<uint8_t>* out) {
  out->assign(std::begin(kSignature), std::end(kSignature));
  out->push_back(static_cast<uint8_t>(0x20 | static_cast<uint8_t>(h.command)));
  out->push_back(static_cast<uint8_t>(h.transport));
  if (h.transport == Transport::kUnspec) {
    out->insert(out->end(), {0, 0});
    return {};
  }
  bool v4 = IsV4(h.transport);
  base::IP src, dst;
  if (!AddressBytes(h.source, v4, &src) || !AddressBytes(h.destination, v4, &dst)) {
    return base::NewError("proxyproto: addresses do not fit the transport");
  }
  size_t len = 2 * src.size() + 4;
  uint8_t tail[4];
  base::big_endian::PutUint16(tail, static_cast<uint16_t>(len));
  out->insert(out->end(), tail, tail + 2);
  for (const base::IP* ip : {&src, &dst}) {
    std::span<const uint8_t> b = ip->Bytes();
    out->insert(out->end(), b.begin(), b.end());
  }
  base::big_endian::PutUint16(tail, static_cast<uint16_t>(h.source.port));
  base::big_endian::PutUint16(std::span(tail).subspan(2),
                              static_cast<uint16_t>(h.destination.port));
  out->insert(out->end(), tail, tail + 4);
  return {};
}

}  // namespace

base::Error Format(const Header& h, std::vector<uint8_t>* out) {
  if (h.version == 1) return FormatV1(h, out);
  if (h.version == 2) return FormatV2(h, out);
  return base::Errorf("proxyproto: unknown version %d", h.version);
}

}  // namespace qev::platform::proxyproto
