/*
 * Turns "host:port" text into the protocol's address form and back, and reply codes into text.
 * AppendAddr picks the address type from what the host parses as, and ReadAddr picks the number of
 * bytes to read from that type, so the two must agree on the layout. Neither resolves names, and
 * ReadAddr takes nothing from the reader past the port.
 */
#include "platform/socks5/wire.h"

#include "base/addr.h"
#include "base/format.h"

namespace qev::platform::socks5 {

std::string ReplyText(uint8_t code) {
  switch (code) {
    case kReplySucceeded:
      return "succeeded";
    case kReplyGeneralFailure:
      return "general SOCKS server failure";
    case kReplyNotAllowed:
      return "connection not allowed by ruleset";
    case kReplyNetworkUnreachable:
      return "network unreachable";
    case kReplyHostUnreachable:
      return "host unreachable";
    case kReplyConnectionRefused:
      return "connection refused";
    case kReplyTTLExpired:
      return "TTL expired";
    case kReplyCommandNotSupported:
      return "command not supported";
    case kReplyAddressNotSupported:
      return "address type not supported";
  }
  // to_string takes the code as an int, so 9 gives "unknown code 9" and not a control character.
  return "unknown code " + std::to_string(code);
}

// Every check comes before the first push_back, so out is unchanged on failure.
base::Error AppendAddr(base::Bytes& out, std::string_view hostport) {
  base::HostPort hp = base::SplitHostPort(hostport);
  if (hp.err) return hp.err;
  base::PortResult port = base::ParsePort(hp.port);
  if (port.err) return port.err;
  if (auto ip = base::ParseIP(hp.host)) {
    if (auto v4 = ip->To4()) {
      out.push_back(kAtypIPv4);
      out.insert(out.end(), v4->Bytes().begin(), v4->Bytes().end());
    } else {
      out.push_back(kAtypIPv6);
      out.insert(out.end(), ip->Bytes().begin(), ip->Bytes().end());
    }
  } else {
    if (hp.host.empty() || hp.host.size() > kMaxField) {
      return base::Errorf("socks5: host name of %d bytes", hp.host.size());
    }
    out.push_back(kAtypDomain);
    out.push_back(static_cast<uint8_t>(hp.host.size()));
    out.insert(out.end(), hp.host.begin(), hp.host.end());
  }
  // 7000 is 0x1b58 and goes out as 0x1b, 0x58; the second cast keeps just the low byte.
  out.push_back(static_cast<uint8_t>(port.port >> 8));
  out.push_back(static_cast<uint8_t>(port.port));
  return {};
}

AddrResult ReadAddr(base::Reader& r) {
  uint8_t atyp = 0;
  if (auto res = base::ReadFull(r, {&atyp, 1}); res.err) return {{}, res.err};
  std::string host;
  // A length byte is at most 255, so no name can overrun this buffer.
  uint8_t buf[kMaxField];
  switch (atyp) {
    case kAtypIPv4:
    case kAtypIPv6: {
      size_t len = atyp == kAtypIPv4 ? 4 : 16;
      if (auto res = base::ReadFull(r, {buf, len}); res.err) return {{}, res.err};
      host = base::IP::FromBytes({buf, len})->String();
      break;
    }
    case kAtypDomain: {
      uint8_t len = 0;
      if (auto res = base::ReadFull(r, {&len, 1}); res.err) return {{}, res.err};
      if (auto res = base::ReadFull(r, {buf, len}); res.err) return {{}, res.err};
      host.assign(reinterpret_cast<char*>(buf), len);
      break;
    }
    // The type alone tells how the address is laid out, so after an unknown one the port cannot be
    // found.
    default:
      return {{}, base::Errorf("socks5: unknown address type %d", atyp)};
  }
  uint8_t port[2];
  if (auto res = base::ReadFull(r, port); res.err) return {{}, res.err};
  return {base::JoinHostPort(host, std::to_string(base::big_endian::Uint16(port))), {}};
}

}  // namespace qev::platform::socks5
