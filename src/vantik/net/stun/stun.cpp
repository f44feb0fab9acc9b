/*
 * Builds a Binding request with a random id, sends it and turns the answer into addresses or an
 * error. `Client::Do` sends the bytes stored in the request's `wire`, then gives each datagram it
 * reads to `BindingTransaction::Process`. That checks source, type, cookie and id before parsing,
 * so unrelated traffic is skipped, while a fault in a datagram that passes ends the wait. Parsing
 * copies the packet and splits it into attributes, from which the success or error decoder picks
 * the ones it needs.
 */
#include "vantik/net/stun/stun.h"

#include <cstring>

#include "base/crypto/random.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"

namespace qev::vantik::net::stun {
namespace {

// The index is not tested here, so callers check the size first. Bytes 0x21 0x12 give 0x2112.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened to unsigned 32 bits before the shift, since a top byte of 0x80 or more
  // shifted by 24 would not fit a signed int.
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

template <class... A>
base::Error Malformed(std::string_view format, const A&... args) {
  // `%w` keeps the sentinel findable with `base::Is`; the detail follows it as text.
  return base::Errorf("%w: %s", kErrMalformedResponse, base::Sprintf(format, args...));
}

Message newBindingRequestMessage(const transactionID& id) {
  Message m;
  m.typ = kBindingRequest;
  m.transactionID = id;
  return m;
}

// The 20 bytes of a request without attributes.
void buildBindingRequest(Message& m) {
  m.wire.clear();
  Put16(m.wire, m.typ);
  Put16(m.wire, 0);
  Put32(m.wire, kMagicCookie);
  m.wire.insert(m.wire.end(), m.transactionID.begin(), m.transactionID.end());
}

// Addresses are plain values: the copy shares nothing with the caller's.
base::UDPAddr cloneUDPAddr(const base::UDPAddr& addr) {
  return base::UDPAddr{addr.ip, addr.port, addr.zone};
}

// Decides between skipping a datagram and reporting on it. The length field and the attributes are
// not looked at, so a damaged answer with the right id still counts as the response and its fault
// reaches the caller.
bool isCorrelatedResponse(const Message& request, std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) return false;
  uint16_t typ = Get16(data, 0);
  if (typ != kBindingSuccess && typ != kBindingError) return false;
  if (Get32(data, 4) != kMagicCookie) return false;
  return std::memcmp(data.data() + 8, request.transactionID.data(), kTransactionIDSize) == 0;
}

// The first attribute of a type wins and later duplicates are ignored. The result points into
// `m.attributes`, so it is valid only while that vector stays unchanged.
const attributeValue* First(const Message& m, uint16_t typ) {
  for (const attributeValue& a : m.attributes) {
    if (a.typ == typ) return &a;
  }
  return nullptr;
}

// A missing address leaves its field empty without an error. A bad one discards the whole result,
// even a mapped address already decoded, so an error never comes with addresses.
ProcessResult decodeBindingSuccess(const Message& m) {
  ProcessResult out;
  out.matched = true;
  // Presence decides: a malformed XOR-coded address is an error and does not fall back to the
  // plain one.
  if (const attributeValue* a = First(m, kAttrXorMappedAddress)) {
    AddressResult r = decodeAddress(a->value, &m.transactionID);
    if (r.err) return {{}, {}, true, r.err};
    out.mapped = r.addr;
  } else if (const attributeValue* plain = First(m, kAttrMappedAddress)) {
    AddressResult r = decodeAddress(plain->value, nullptr);
    if (r.err) return {{}, {}, true, r.err};
    out.mapped = r.addr;
  }
  const attributeValue* other = First(m, kAttrOtherAddress);
  if (!other) other = First(m, kAttrChangedAddress);
  if (other) {
    AddressResult r = decodeAddress(other->value, nullptr);
    if (r.err) return {{}, {}, true, r.err};
    out.other = r.addr;
  }
  return out;
}

base::Error decodeBindingError(const Message& m) {
  const attributeValue* a = First(m, kAttrErrorCode);
  if (!a) return Malformed("Binding error response has no ERROR-CODE attribute");
  const std::vector<uint8_t>& v = a->value;
  if (v.size() < 4) return Malformed("ERROR-CODE attribute is %d bytes, want at least 4", v.size());
  std::string_view reason(reinterpret_cast<const char*>(v.data()) + 4, v.size() - 4);
  if (reason.size() > kMaxReasonBytes) {
    return Malformed("ERROR-CODE reason is %d bytes, want at most %d", reason.size(),
                     kMaxReasonBytes);
  }
  if (!base::ValidUTF8(reason)) return Malformed("ERROR-CODE reason is not valid UTF-8");
  size_t chars = base::RuneCount(reason);
  if (chars >= kMaxReasonChars) {
    return Malformed("ERROR-CODE reason is %d characters, want fewer than 128", chars);
  }
  // The class is the low 3 bits of the third byte and the higher bits are ignored. Class 4 with
  // number 20 makes code 420.
  int cls = v[2] & 0x07;
  int number = v[3];
  if (cls < 3 || cls > 6 || number >= 100) {
    return Malformed("invalid ERROR-CODE class %d number %d", cls, number);
  }
  return base::MakeError<ResponseError>(cls * 100 + number, std::string(reason));
}

// Whether the IP is one whose zone is part of its identity.
bool needsZone(const base::IP& ip) {
  // The size test also keeps the byte indexing below in range.
  if (ip.IsV4() || ip.size() != 16) return false;
  std::span<const uint8_t> b = ip.Bytes();
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xFF) {
    // The low four bits of the second byte are the multicast scope: 2 for ff02::1, 14 for ff0e::1.
    int scope = b[1] & 0x0F;
    return scope >= 1 && scope <= 13;
  }
  return false;
}

// The interface index a zone stands for, or nullopt when it stands for none.
std::optional<unsigned> zoneIndex(const std::string& zone) {
  std::optional<unsigned> index = base::ZoneIndex(zone);
  // A nonzero index counts only if an interface has it at this moment; index 0 passes without that
  // lookup.
  if (index && *index != 0 && base::InterfaceName(*index).empty()) return std::nullopt;
  return index;
}

// Equal text is enough even when no interface has that zone. Otherwise both must resolve, so two
// unknown zones spelled differently do not match.
bool sameZone(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::optional<unsigned> ia = zoneIndex(a);
  std::optional<unsigned> ib = zoneIndex(b);
  return ia && ib && *ia == *ib;
}

}  // namespace

Message::MarshalResult Message::MarshalBinary() const {
  if (wire.empty()) return {{}, base::NewError("cannot marshal an uninitialized STUN Message")};
  return {wire, {}};
}

base::Error Message::UnmarshalBinary(std::span<const uint8_t> data) {
  Message parsed;
  if (base::Error err = parseMessageCopy(data, &parsed)) return err;
  *this = std::move(parsed);
  return {};
}

std::string ResponseError::Error() const {
  if (Reason.empty()) return base::Sprintf("STUN binding error %d", Code);
  return base::Sprintf("STUN binding error %d: %s", Code, Reason);
}

// `out` is written only after the last attribute has passed. The order of the checks decides which
// fault is reported when a packet has several.
base::Error parseMessageCopy(std::span<const uint8_t> data, Message* out) {
  if (data.size() < kHeaderSize) {
    return Malformed("packet is %d bytes, want at least %d", data.size(), kHeaderSize);
  }
  Message m;
  m.wire.assign(data.begin(), data.end());
  // A view into the message's own copy, so `m.wire` must not be resized while `w` is in use.
  std::span<const uint8_t> w = m.wire;
  m.typ = Get16(w, 0);
  if (m.typ & 0xC000) return Malformed("message type 0x%04x has nonzero leading bits", m.typ);
  if (Get32(w, 4) != kMagicCookie) return Malformed("invalid magic cookie");
  std::memcpy(m.transactionID.data(), w.data() + 8, kTransactionIDSize);
  size_t length = Get16(w, 2);
  if (length % kAttributeAlign != 0) {
    return Malformed("message length %d is not a multiple of %d", length, kAttributeAlign);
  }
  // Trailing bytes are refused as well as missing ones.
  if (w.size() != kHeaderSize + length) {
    return Malformed("packet is %d bytes, header declares %d", w.size(), kHeaderSize + length);
  }
  // `at` stays within the packet, because each step is checked against the bytes left; that keeps
  // the subtractions below from wrapping.
  for (size_t at = kHeaderSize; at < w.size();) {
    if (w.size() - at < 4) return Malformed("attribute header is truncated at offset %d", at);
    uint16_t typ = Get16(w, at);
    size_t len = Get16(w, at + 2);
    // Rounds up to a multiple of 4: length 5 takes 8 bytes, 4 takes 4 and 0 takes none.
    size_t padded = (len + kAttributeAlign - 1) / kAttributeAlign * kAttributeAlign;
    if (padded > w.size() - at - 4) {
      return Malformed("attribute 0x%04x value or padding is truncated", typ);
    }
    m.attributes.push_back(
        {typ, std::vector<uint8_t>(w.begin() + at + 4, w.begin() + at + 4 + len)});
    at += 4 + padded;
  }
  *out = std::move(m);
  return {};
}

AddressResult decodeAddress(std::span<const uint8_t> value, const transactionID* xorKey) {
  if (value.size() < 4) {
    return {{}, Malformed("address attribute is %d bytes, want at least 4", value.size())};
  }
  uint8_t family = value[1];
  size_t ipLen = 0;
  if (family == kFamilyIPv4) {
    ipLen = 4;
  } else if (family == kFamilyIPv6) {
    ipLen = 16;
  } else {
    return {{}, base::Errorf("%w: 0x%02x", kErrUnsupportedAddressFamily, family)};
  }
  // The length must be exact, which also keeps the copy below within `value` and `ip`.
  if (value.size() != 4 + ipLen) {
    return {{},
            Malformed("address family 0x%02x has value length %d, want %d", family, value.size(),
                      4 + ipLen)};
  }
  uint16_t port = Get16(value, 2);
  std::array<uint8_t, 16> ip{};
  std::memcpy(ip.data(), value.data() + 4, ipLen);
  if (xorKey) {
    // The mask is 0x2112, so a port sent as 0xBD52 becomes 0x9C40, which is 40000.
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    // The cookie in wire order, then the id. An IPv4 address uses just the first 4 bytes, so the
    // id matters for IPv6 only.
    std::array<uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(key.data() + 4, xorKey->data(), kTransactionIDSize);
    for (size_t i = 0; i < ipLen; ++i) ip[i] ^= key[i];
  }
  base::UDPAddr out;
  // The dereference relies on `ipLen` being 4 or 16 here.
  out.ip = *base::IP::FromBytes(std::span<const uint8_t>(ip.data(), ipLen));
  out.port = port;
  return {out, {}};
}

BindingTransactionResult NewBindingTransaction(const base::UDPAddr* server) {
  if (!server) return {{}, base::NewError("STUN Binding requires a non-nil server address")};
  if (server->ip.size() != 4 && server->ip.size() != 16) {
    return {
        {},
        base::Errorf("%w: server address %q", kErrUnsupportedAddressFamily, server->ip.String())};
  }
  transactionID id{};
  if (base::Error err = base::crypto::RandomBytes(id)) return {{}, err};
  BindingTransaction tx;
  tx.request = newBindingRequestMessage(id);
  // `Do` sends these bytes as they stand, so changing `request` later without rebuilding has no
  // effect on what is sent.
  buildBindingRequest(tx.request);
  tx.server = cloneUDPAddr(*server);
  return {std::move(tx), {}};
}

ProcessResult BindingTransaction::Process(std::span<const uint8_t> data,
                                          const base::UDPAddr& source) const {
  if (!sameUDPAddress(&source, &server) || !isCorrelatedResponse(request, data)) return {};
  Message m;
  if (base::Error err = parseMessageCopy(data, &m)) return {{}, {}, true, err};
  // The correlation check let through only the success and error types, so whatever is not a
  // success is an error response.
  if (m.typ == kBindingSuccess) return decodeBindingSuccess(m);
  return {{}, {}, true, decodeBindingError(m)};
}

NewClientResult NewClient(base::UDPConnPtr conn) {
  if (!conn) return {{}, base::NewError("STUN Client requires a non-nil UDP connection")};
  return {Client(std::move(conn)), {}};
}

DoResult Client::Do(const BindingTransaction* tx) const {
  if (!conn_) return {{}, {}, base::NewError("STUN Client has no UDP connection")};
  if (!tx) return {{}, {}, base::NewError("STUN Client.Do requires a non-nil BindingTransaction")};
  const base::Addr remote = conn_->RemoteAddr();
  const std::optional<base::IPPort>& peer = remote.Endpoint();
  const bool connected = peer.has_value() && !peer->ip.empty();
  // A socket connected to another peer would send the request there and then wait for a source
  // that cannot match.
  if (connected && !sameUDPAddress(&tx->server, &*peer)) {
    return {{},
            {},
            base::Errorf("STUN Binding server %s does not match connected UDP peer %s",
                         tx->server.String(), peer->String())};
  }
  const std::vector<uint8_t>& request = tx->request.wire;
  base::IoResult w = connected ? conn_->Write(request) : conn_->WriteTo(request, tx->server);
  if (w.err) return {{}, {}, w.err};
  if (w.n < request.size()) return {{}, {}, base::kErrShortWrite};
  // Larger than any UDP datagram, so none is cut short. Reusing it for each read is fine because
  // `Process` copies what it keeps.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    base::UDPConn::ReadFromResult r = conn_->ReadFrom(buf);
    if (r.err) return {{}, {}, r.err};
    ProcessResult p = tx->Process(std::span<const uint8_t>(buf.data(), r.n), r.addr);
    if (p.matched) return {std::move(p.mapped), std::move(p.other), std::move(p.err)};
  }
}

bool sameUDPAddress(const base::UDPAddr* a, const base::UDPAddr* b) {
  // A null on either side compares unequal, even when both are null.
  if (!a || !b || a->port != b->port || !a->ip.Equal(b->ip)) return false;
  // The IPs are equal by now, so looking at one is enough.
  if (!needsZone(a->ip)) return true;
  return sameZone(a->zone, b->zone);
}

}  // namespace qev::vantik::net::stun
