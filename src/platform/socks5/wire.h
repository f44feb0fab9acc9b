// The SOCKS version 5 wire format (RFC 1928) and its user name and password sub-negotiation
// (RFC 1929), shared by the client and a server.
//
// Greeting:        VER(5) NMETHODS METHODS...             -> VER(5) METHOD
// Password auth:   VER(1) ULEN UNAME PLEN PASSWD          -> VER(1) STATUS (0: success)
// Request:         VER(5) CMD RSV(0) ATYP DST.ADDR DST.PORT
// Reply:           VER(5) REP RSV(0) ATYP BND.ADDR BND.PORT
// Addresses: ATYP 1 is 4 bytes of IPv4, 3 is a length byte and a host name, 4 is 16 bytes of
// IPv6; ports are two bytes, big-endian.
//
// The helpers are pure or read one item from a reader; they hold no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace qev::platform::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;

inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodPassword = 0x02;
inline constexpr uint8_t kMethodNoAcceptable = 0xff;

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdBind = 0x02;
inline constexpr uint8_t kCmdUDPAssociate = 0x03;

inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;

inline constexpr uint8_t kReplySucceeded = 0x00;
inline constexpr uint8_t kReplyGeneralFailure = 0x01;
inline constexpr uint8_t kReplyNotAllowed = 0x02;
inline constexpr uint8_t kReplyNetworkUnreachable = 0x03;
inline constexpr uint8_t kReplyHostUnreachable = 0x04;
inline constexpr uint8_t kReplyConnectionRefused = 0x05;
inline constexpr uint8_t kReplyTTLExpired = 0x06;
inline constexpr uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr uint8_t kReplyAddressNotSupported = 0x08;

// The longest host name, user name or password the format can carry.
inline constexpr size_t kMaxField = 255;

// The text of a reply code ("connection refused", ...; "unknown code N" beyond the list).
std::string ReplyText(uint8_t code);

// Appends ATYP, the address and the port for "host:port". An IP literal goes as an address,
// anything else as a host name, unresolved. Fails for a malformed address or a name longer
// than kMaxField bytes.
base::Error AppendAddr(base::Bytes& out, std::string_view hostport);

struct [[nodiscard]] AddrResult {
  std::string hostport;  // "host:port", an IPv6 address in brackets
  base::Error err;
};
// Reads ATYP, an address and a port.
AddrResult ReadAddr(base::Reader& r);

}  // namespace qev::platform::socks5
