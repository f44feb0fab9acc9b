// A small STUN Binding client over one UDP socket: it learns the public address under which a
// NAT maps the socket, as a STUN server sees it, and the server's alternate address.
//
// Requests are 20-byte Binding requests without attributes, sent once (no retransmission); no
// authentication, MESSAGE-INTEGRITY or FINGERPRINT. Responses are read from the XOR-MAPPED-
// ADDRESS (else MAPPED-ADDRESS) and OTHER-ADDRESS (else CHANGED-ADDRESS) attributes. Every
// structural fault of a matching response wraps `kErrMalformedResponse`; an address of a family
// other than IPv4 and IPv6 wraps `kErrUnsupportedAddressFamily`; a Binding error response is a
// `ResponseError`. Nothing here logs.
//
// A `Client` keeps no state between calls and takes no lock. `Do` consumes every datagram that
// reaches the socket while it waits, so run one `Do` at a time per socket. The caller owns the
// socket and sets its read deadline; `Do` has no time limit of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/net.h"
#include "vantik/net/stun/format.h"

namespace qev::vantik::net::stun {

inline const base::Error kErrMalformedResponse = base::NewError("malformed STUN response");
inline const base::Error kErrUnsupportedAddressFamily =
    base::NewError("unsupported STUN address family");

using transactionID = std::array<uint8_t, kTransactionIDSize>;

struct attributeValue {
  uint16_t typ = 0;
  std::vector<uint8_t> value;  // without padding; a private copy
};

// One STUN message. A parsed message owns copies of everything it was read from.
struct Message {
  uint16_t typ = 0;
  stun::transactionID transactionID{};
  std::vector<attributeValue> attributes;  // in wire order
  std::vector<uint8_t> wire;               // the exact bytes of the whole message

  struct [[nodiscard]] MarshalResult {
    std::vector<uint8_t> bytes;
    base::Error err;
  };
  // A copy of `wire`; "cannot marshal an uninitialized STUN Message" when it is empty.
  MarshalResult MarshalBinary() const;
  // Parses a received message into this record; on failure the record is left as it was.
  base::Error UnmarshalBinary(std::span<const uint8_t> data);
};

// The refusal of a Binding error response.
class ResponseError : public base::ErrorImpl {
 public:
  ResponseError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  std::string Message() const override { return Error(); }
  std::string Error() const;

  const int Code;  // class * 100 + number
  const std::string Reason;
};

struct [[nodiscard]] ProcessResult {
  std::optional<base::UDPAddr> mapped;
  std::optional<base::UDPAddr> other;
  bool matched = false;
  base::Error err;
};

// One Binding request and what correlates its response.
struct BindingTransaction {
  Message request;
  base::UDPAddr server;  // a private copy

  Message::MarshalResult MarshalBinary() const { return request.MarshalBinary(); }
  // Correlates one received datagram from `source`: datagrams that are not the response to this
  // request (other source, size, type, cookie or id) give nothing, unmatched and no error.
  ProcessResult Process(std::span<const uint8_t> data, const base::UDPAddr& source) const;
};

struct [[nodiscard]] BindingTransactionResult {
  std::optional<BindingTransaction> transaction;
  base::Error err;
};

// A request to `server` with a fresh id from the cryptographic random source (whose failure is
// returned unchanged). nullptr: "STUN Binding requires a non-nil server address".
BindingTransactionResult NewBindingTransaction(const base::UDPAddr* server);

struct [[nodiscard]] DoResult {
  std::optional<base::UDPAddr> mapped;
  std::optional<base::UDPAddr> other;
  base::Error err;
};

class Client {
 public:
  // The socket stays the caller's; it must outlive the client.
  explicit Client(base::UDPConnPtr conn) : conn_(std::move(conn)) {}
  // Sends the request once, then reads until the matching response or a read error.
  DoResult Do(const BindingTransaction* tx) const;

 private:
  base::UDPConnPtr conn_;
};

struct [[nodiscard]] NewClientResult {
  std::optional<Client> client;
  base::Error err;
};
// "STUN Client requires a non-nil UDP connection" without a socket.
NewClientResult NewClient(base::UDPConnPtr conn);

// Same port and IP (IPv4 equal to its mapped form) and, for IPv6 link-local and scoped
// multicast addresses, zones that agree by text or by interface index.
bool sameUDPAddress(const base::UDPAddr* a, const base::UDPAddr* b);

// The parsing and decoding steps, for the fuzz target and tests.
base::Error parseMessageCopy(std::span<const uint8_t> data, Message* out);
struct [[nodiscard]] AddressResult {
  std::optional<base::UDPAddr> addr;
  base::Error err;
};
AddressResult decodeAddress(std::span<const uint8_t> value, const transactionID* xorKey);

}  // namespace qev::vantik::net::stun
