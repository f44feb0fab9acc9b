// Network addresses: IP addresses, IP:port endpoints, the `Addr` of a connection, and the
// host:port helpers.
//
// `IP` holds 0, 4 or 16 bytes and keeps the length it was given, so a 16-byte IPv4-mapped address
// stays 16 bytes until `To4` is asked for. `IPPort` is an IP with a port and an IPv6 zone (the
// address of a TCP or UDP endpoint). `Addr` is what a connection reports as its local or remote
// address: a network name ("tcp", "udp", "unix", "pipe", ...) and the address text, with the
// endpoint attached when the network is an IP one.
//
// All of these are plain values: copy them freely; const use from several threads is safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::base {

class IP {
 public:
  IP() = default;  // no address ("<nil>")
  // 4 or 16 bytes; nullopt for any other length.
  static std::optional<IP> FromBytes(std::span<const uint8_t> bytes);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes);
  static IP V4Loopback() { return V4(127, 0, 0, 1); }

  bool empty() const { return len_ == 0; }
  // The bytes as given: 0, 4 or 16 of them.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  size_t size() const { return len_; }
  // An IPv4 address, given as 4 bytes or in the 16-byte IPv4-mapped form.
  bool IsV4() const;
  // The 4-byte form of an IPv4 address; nullopt for IPv6 and for no address.
  std::optional<IP> To4() const;
  // The 16-byte form (IPv4 as IPv4-mapped); no address stays empty.
  IP To16() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // Dotted form for IPv4 (also when mapped), RFC 5952 form for IPv6, "<nil>" for no address.
  std::string String() const;

  // Same length and bytes.
  bool operator==(const IP& other) const;
  // Same address, whatever the length (192.0.2.1 equals ::ffff:192.0.2.1).
  bool Equal(const IP& other) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// A literal IPv4 (dotted decimal, 4 bytes) or IPv6 (16 bytes, no zone) address.
std::optional<IP> ParseIP(std::string_view text);

// An IP endpoint: the address of a TCP or UDP socket.
struct IPPort {
  IP ip;
  int port = 0;
  std::string zone;  // IPv6 scope; empty for IPv4

  // "192.0.2.1:53", "[fe80::1%eth0]:443"; ":port" without an IP.
  std::string String() const;
  bool operator==(const IPPort& other) const = default;
};
using UDPAddr = IPPort;
using TCPAddr = IPPort;

// "host:port" with a literal IP host (an IPv6 one in brackets, optionally with "%zone"); an empty
// host gives no IP. Names are not resolved here (see ResolveHost in net.h).
std::optional<IPPort> ParseIPPort(std::string_view hostport);

// The address a connection reports.
class Addr {
 public:
  Addr() = default;  // no address: network "" and text "<nil>"
  Addr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  Addr(std::string network, const IPPort& endpoint)
      : network_(std::move(network)), text_(endpoint.String()), endpoint_(endpoint) {}

  const std::string& Network() const { return network_; }
  // The address text; "<nil>" when there is none (an address of a kind, but no value).
  std::string String() const { return text_.empty() && !endpoint_ ? "<nil>" : text_; }
  bool empty() const { return text_.empty() && !endpoint_; }
  // The IP endpoint of a "tcp"/"udp" address; nullopt for other kinds.
  const std::optional<IPPort>& Endpoint() const { return endpoint_; }

  bool operator==(const Addr& other) const = default;

 private:
  std::string network_;
  std::string text_;
  std::optional<IPPort> endpoint_;
};

// The error of a malformed address: "address <addr>: <what>".
class AddrError : public ErrorImpl {
 public:
  AddrError(std::string what, std::string addr) : what_(std::move(what)), addr_(std::move(addr)) {}
  std::string Message() const override;
  const std::string& what() const { return what_; }
  const std::string& addr() const { return addr_; }

 private:
  std::string what_;
  std::string addr_;
};

struct [[nodiscard]] HostPort {
  std::string host;
  std::string port;
  Error err;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port (brackets removed).
// Errors (AddrError): "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
HostPort SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it contains a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535; an empty text is port 0. Errors (AddrError): "invalid port".
struct [[nodiscard]] PortResult {
  int port = 0;
  Error err;
};
PortResult ParsePort(std::string_view port);

}  // namespace qev::base
