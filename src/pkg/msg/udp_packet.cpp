/*
 * Turns UDP packets into the compact binary body and back, and carries them in wire v2 message
 * frames. Encoding checks the packet and both addresses first, computes the exact length, then
 * fills a buffer of that size in one pass. Decoding walks the body with a moving position, checks
 * the remaining bytes before each read, and hands out a packet only when the body is used up
 * exactly. The read-writer adds or strips the 2-byte message code around that body and passes
 * other records to the general v2 codec. A factory at the end picks the read-writer for a
 * connection.
 */
#include "pkg/msg/udp_packet.h"

#include <optional>

#include "base/bytes.h"
#include "base/format.h"
#include "base/strings.h"

namespace qev::msg {
namespace {

using proto::wire::Frame;

// The code of the JSON form of UDPPacket. It must agree with the packet's place in v2MsgTypeTable,
// index 12 plus one.
constexpr uint16_t kJSONUDPPacketCode = 13;
constexpr size_t kMaxFramePayload = proto::wire::kDefaultMaxFramePayloadSize;

// The address errors name no side; the callers wrap them with "local address: " or "remote
// address: ".
const base::Error kErrNilUDPPacket = base::NewError("nil UDP packet");
const base::Error kErrMissingRemote = base::NewError("UDP packet missing remote address");
const base::Error kErrIPv4Zone = base::NewError("IPv4 zone is forbidden");
const base::Error kErrInvalidIP = base::NewError("invalid IP");
const base::Error kErrZoneTooLong = base::NewError("zone exceeds 255 bytes");
const base::Error kErrZoneNotUTF8 = base::NewError("zone is not valid UTF-8");
const base::Error kErrTruncatedFamily = base::NewError("truncated address family");
const base::Error kErrTruncatedAddress = base::NewError("truncated address");
const base::Error kErrTruncatedZone = base::NewError("truncated zone");
const base::Error kErrTruncatedLength = base::NewError("truncated UDP payload length");
const base::Error kErrPayloadTooShort = base::NewError("message frame payload too short");
const base::Error kErrJSONAfterBinary =
    base::NewError("received JSON UDP packet after binary codec negotiation");

// An address checked for the body: family, IP bytes, port and zone.
struct BinaryUDPAddr {
  uint8_t family = 0;
  base::IP ip;  // 4 bytes for family 4, 16 for family 6
  uint16_t port = 0;
  // A view into the zone of the checked UDPAddr, which must outlive this struct.
  std::string_view zone;
};

// Sets `out` only on success. The port is checked before it is narrowed to 16 bits, since 70000
// would otherwise wrap to 4464.
base::Error validateBinaryUDPAddr(const UDPAddr& a, BinaryUDPAddr* out) {
  if (a.port < 0 || a.port > 65535) return base::Errorf("port out of range: %d", a.port);
  if (std::optional<base::IP> v4 = a.ip.To4()) {
    if (!a.zone.empty()) return kErrIPv4Zone;
    *out = {4, *v4, static_cast<uint16_t>(a.port), {}};
    return {};
  }
  // An address with no IP set is refused here too, as it has neither length.
  if (a.ip.size() != 16) return kErrInvalidIP;
  if (a.zone.size() > 255) return kErrZoneTooLong;
  if (!base::ValidUTF8(a.zone)) return kErrZoneNotUTF8;
  *out = {6, a.ip, static_cast<uint16_t>(a.port), a.zone};
  return {};
}

// Must match what putBinaryUDPAddr writes, because the encoder sizes its buffer by it. An IPv4
// address takes 1 + 4 + 2 + 1 = 8 bytes, an IPv6 address 20 plus its zone.
size_t binaryUDPAddrLen(const BinaryUDPAddr& a) {
  return 1 + a.ip.size() + 2 + 1 + a.zone.size();
}

// Writes `a` at `at` and returns the position after it.
size_t putBinaryUDPAddr(std::span<uint8_t> body, size_t at, const BinaryUDPAddr& a) {
  body[at++] = a.family;
  std::span<const uint8_t> ip = a.ip.Bytes();
  std::copy(ip.begin(), ip.end(), body.begin() + at);
  at += ip.size();
  base::big_endian::PutUint16(body.subspan(at), a.port);
  at += 2;
  // The cast loses nothing: validateBinaryUDPAddr has limited the zone to 255 bytes.
  body[at++] = static_cast<uint8_t>(a.zone.size());
  std::copy(a.zone.begin(), a.zone.end(), body.begin() + at);
  return at + a.zone.size();
}

// Reads one address starting at `*at`. It works on a local offset and changes `*at` and `*out`
// only after the last check has passed.
base::Error readBinaryUDPAddr(std::span<const uint8_t> body, size_t* at, UDPAddr* out) {
  size_t off = *at;
  if (off >= body.size()) return kErrTruncatedFamily;
  uint8_t family = body[off++];
  size_t ip_len = 0;
  if (family == 4) {
    ip_len = 4;
  } else if (family == 6) {
    ip_len = 16;
  } else {
    return base::Errorf("unknown address family %d", family);
  }
  // The 3 stands for the port and the zone length byte, so the reads up to the zone itself need no
  // check of their own. The subtraction cannot wrap, as the offset is at most the body size here.
  if (body.size() - off < ip_len + 3) return kErrTruncatedAddress;
  std::optional<base::IP> ip = base::IP::FromBytes(body.subspan(off, ip_len));
  off += ip_len;
  int port = base::big_endian::Uint16(body.subspan(off));
  off += 2;
  size_t zone_len = body[off++];
  if (body.size() - off < zone_len) return kErrTruncatedZone;
  // An IPv4 address carries no zone in either form: the encoder writes a mapped address as
  // family 4 and refuses a zone on it, so a zoned mapped address under family 6 is no body it
  // could have made and is refused here too.
  if (zone_len > 0 && ip->IsV4()) return kErrIPv4Zone;
  std::string zone(base::AsString(body.subspan(off, zone_len)));
  if (!base::ValidUTF8(zone)) return kErrZoneNotUTF8;
  out->ip = *ip;
  out->port = port;
  out->zone = std::move(zone);
  *at = off + zone_len;
  return {};
}

base::Error FrameLimitError(size_t payload) {
  return base::Errorf("v2 frame payload length %d exceeds limit %d", payload, kMaxFramePayload);
}

base::Error PayloadLimitError(size_t length) {
  return base::Errorf("UDP payload length %d exceeds limit %d", length, kMaxUDPPayload);
}

// Names the reason a frame is no binary UDP packet, from the frame type inwards: wrong type, no
// room for a code, the JSON form, then any other code. A Ping frame gives "unexpected message type
// 11, want 19".
base::Error unexpectedV2UDPPacketType(const Frame& frame) {
  if (frame.Type != proto::wire::MessageFrame) {
    return proto::wire::UnexpectedFrameType(frame.Type, proto::wire::MessageFrame);
  }
  if (frame.Payload.size() < 2) return kErrPayloadTooShort;
  uint16_t code = base::big_endian::Uint16(frame.Payload);
  if (code == kJSONUDPPacketCode) return kErrJSONAfterBinary;
  return base::Errorf("unexpected message type %d, want %d", code, kUDPPacketBinaryCode);
}

bool IsBinaryUDPPacketFrame(const Frame& frame) {
  return frame.Type == proto::wire::MessageFrame && frame.Payload.size() >= 2 &&
         base::big_endian::Uint16(frame.Payload) == kUDPPacketBinaryCode;
}

base::Error decodeV2BinaryUDPPacketFrame(const Frame& frame, std::shared_ptr<UDPPacket>* out) {
  if (!IsBinaryUDPPacketFrame(frame)) return unexpectedV2UDPPacketType(frame);
  return DecodeUDPPacketBinary(std::span(frame.Payload).subspan(2), out);
}

}  // namespace

// All checks come before the resize, so a failure leaves `out` as it was.
base::Error EncodeUDPPacketBinary(const UDPPacket* p, std::vector<uint8_t>* out) {
  if (p == nullptr) return kErrNilUDPPacket;
  if (!p->RemoteAddr) return kErrMissingRemote;
  if (p->Content.size() > kMaxUDPPayload) return PayloadLimitError(p->Content.size());
  BinaryUDPAddr local, remote;
  if (p->LocalAddr) {
    if (base::Error err = validateBinaryUDPAddr(*p->LocalAddr, &local)) {
      return base::Errorf("local address: %w", err);
    }
  }
  if (base::Error err = validateBinaryUDPAddr(*p->RemoteAddr, &remote)) {
    return base::Errorf("remote address: %w", err);
  }
  // For "abc" to an IPv4 address without a local one: 1 + 8 + 2 + 3 = 14.
  size_t len = 1 + (p->LocalAddr ? binaryUDPAddrLen(local) : 0) + binaryUDPAddrLen(remote) + 2 +
               p->Content.size();
  // The extra 2 is the message code that precedes the body in the frame. A payload within its own
  // limit can still fail here: 65507 bytes with two 255-byte IPv6 zones make 66062.
  if (len + 2 > kMaxFramePayload) return FrameLimitError(len + 2);
  out->resize(len);
  std::span<uint8_t> body(*out);
  body[0] = kUDPPacketRemoteAddrFlag | (p->LocalAddr ? kUDPPacketLocalAddrFlag : 0);
  size_t at = 1;
  if (p->LocalAddr) at = putBinaryUDPAddr(body, at, local);
  at = putBinaryUDPAddr(body, at, remote);
  base::big_endian::PutUint16(body.subspan(at), static_cast<uint16_t>(p->Content.size()));
  std::copy(p->Content.begin(), p->Content.end(), body.begin() + at + 2);
  return {};
}

base::Error DecodeUDPPacketBinary(std::span<const uint8_t> body, std::shared_ptr<UDPPacket>* out) {
  // Guarantees the flags byte; the checks further on name the part that is cut off. The smallest
  // body that decodes has 11 bytes: flags, one IPv4 address and a zero length.
  if (body.size() < 3) return base::Errorf("UDP packet body too short: %d", body.size());
  if (body.size() + 2 > kMaxFramePayload) return FrameLimitError(body.size() + 2);
  uint8_t flags = body[0];
  // A value of 4 or more has at least one of bits 2 to 7 set.
  if (flags >= 4) return base::Errorf("reserved UDP packet flags set: 0x%02x", flags);
  if (!(flags & kUDPPacketRemoteAddrFlag)) return kErrMissingRemote;
  // Filled privately and handed over at the end, so `out` stays untouched when a later step fails.
  auto p = std::make_shared<UDPPacket>();
  size_t at = 1;
  if (flags & kUDPPacketLocalAddrFlag) {
    p->LocalAddr.emplace();
    if (base::Error err = readBinaryUDPAddr(body, &at, &*p->LocalAddr)) {
      return base::Errorf("local address: %w", err);
    }
  }
  p->RemoteAddr.emplace();
  if (base::Error err = readBinaryUDPAddr(body, &at, &*p->RemoteAddr)) {
    return base::Errorf("remote address: %w", err);
  }
  if (body.size() - at < 2) return kErrTruncatedLength;
  size_t len = base::big_endian::Uint16(body.subspan(at));
  at += 2;
  // Checked before the comparison with the bytes present, so an oversized length is reported as
  // such even when the payload is missing.
  if (len > kMaxUDPPayload) return PayloadLimitError(len);
  size_t rest = body.size() - at;
  if (rest < len) return base::Errorf("truncated UDP payload: have %d want %d", rest, len);
  if (rest > len) return base::Errorf("trailing UDP packet bytes: %d", rest - len);
  // Both mismatches are ruled out above, so the rest of the body is exactly the payload.
  p->Content.assign(body.begin() + at, body.end());
  *out = std::move(p);
  return {};
}

base::Error V2BinaryUDPPacketReadWriter::ReadMsg(MessagePtr* out) {
  Frame frame;
  if (base::Error err = conn_->ReadFrame(&frame)) return err;
  if (IsBinaryUDPPacketFrame(frame)) {
    std::shared_ptr<UDPPacket> p;
    if (base::Error err = decodeV2BinaryUDPPacketFrame(frame, &p)) return err;
    *out = std::move(p);
    return {};
  }
  // Caught before the general decoder, so that a peer still sending the JSON form gets a clear
  // error instead of having its packet go down that path.
  if (frame.Type == proto::wire::MessageFrame && frame.Payload.size() >= 2 &&
      base::big_endian::Uint16(frame.Payload) == kJSONUDPPacketCode) {
    return kErrJSONAfterBinary;
  }
  return DecodeV2MessageFrame(frame, out);
}

// The target's type decides which frames are accepted: a UDPPacket takes nothing but the binary
// form. The frame is read first, so it is consumed even when decoding then fails.
base::Error V2BinaryUDPPacketReadWriter::ReadMsgInto(Message& m) {
  Frame frame;
  if (base::Error err = conn_->ReadFrame(&frame)) return err;
  UDPPacket* target = As<UDPPacket>(&m);
  if (target == nullptr) return DecodeV2MessageFrameInto(frame, &m);
  std::shared_ptr<UDPPacket> p;
  if (base::Error err = decodeV2BinaryUDPPacketFrame(frame, &p)) return err;
  target->Content = std::move(p->Content);
  target->LocalAddr = std::move(p->LocalAddr);
  target->RemoteAddr = std::move(p->RemoteAddr);
  return {};
}

// The frame is built completely before WriteFrame is called, so a record that fails to encode puts
// nothing on the stream.
base::Error V2BinaryUDPPacketReadWriter::WriteMsg(const Message& m) {
  Frame frame;
  if (const UDPPacket* p = As<UDPPacket>(&m)) {
    std::vector<uint8_t> body;
    if (base::Error err = EncodeUDPPacketBinary(p, &body)) return err;
    frame.Type = proto::wire::MessageFrame;
    frame.Payload.resize(2 + body.size());
    base::big_endian::PutUint16(frame.Payload, kUDPPacketBinaryCode);
    std::copy(body.begin(), body.end(), frame.Payload.begin() + 2);
  } else if (base::Error err = EncodeV2MessageFrame(&m, &frame)) {
    return err;
  }
  return conn_->WriteFrame(frame);
}

std::shared_ptr<V2BinaryUDPPacketReadWriter> NewV2BinaryUDPPacketReadWriter(base::ConnPtr stream) {
  return std::make_shared<V2BinaryUDPPacketReadWriter>(
      proto::wire::NewConn(std::move(stream), kMaxFramePayload));
}

// The wire protocol is judged before the codec, so an unknown protocol is reported whatever the
// codec is. On an error `rw` is null.
ReadWriterResult NewUDPPacketReadWriter(base::ConnPtr stream, std::string_view wireProtocol,
                                        std::string_view codec) {
  if (wireProtocol.empty() || wireProtocol == "v1") {
    if (!codec.empty()) {
      return {nullptr, base::Errorf("UDP packet codec %q requires wire protocol v2", codec)};
    }
    return {NewV1ReadWriter(std::move(stream)), {}};
  }
  if (wireProtocol != "v2") {
    return {nullptr, base::Errorf("unsupported wire protocol %q", wireProtocol)};
  }
  if (codec.empty()) return {NewV2ReadWriter(std::move(stream)), {}};
  if (codec == kUDPPacketCodecBinaryV1)
    return {NewV2BinaryUDPPacketReadWriter(std::move(stream)), {}};
  return {nullptr, base::Errorf("unsupported UDP packet codec %q", codec)};
}

}  // namespace qev::msg
