// UDP packets on work connections: the compact "binary-v1" body, its read-writer, and the choice
// of read-writer by wire protocol and UDP packet codec.
//
// Compact body of a `UDPPacket` (integers unsigned, big-endian):
//   flags           1 byte   bit 0: local address present; bit 1: remote address present
//                            (required); bits 2 to 7: zero
//   local address   address layout, only when bit 0 is set
//   remote address  address layout
//   payload length  2 bytes  L, at most kMaxUDPPayload
//   payload         L bytes; nothing may follow
// Address layout:
//   family 1 byte (4 or 6), IP 4 or 16 bytes, port 2 bytes, zone length 1 byte (Z, 0 for
//   family 4), zone Z bytes of UTF-8
// An IPv4 address given in the 16-byte IPv4-mapped form is written as family 4; family 6 is read
// back as 16 bytes even when it holds a mapped address. An IPv4 address never has a zone, in
// either form: encoding refuses one, and decoding refuses family 4 with a zone and family 6 with
// a mapped address and a zone, so every body that decodes encodes again to the same packet.
// It travels in a wire v2 message frame (type 16, flags 0) whose payload is the code 19 (00 13)
// followed by the body; the frame payload must not exceed 65536 bytes.
//
// `V2BinaryUDPPacketReadWriter` carries `UDPPacket` in that form and every other record as a JSON
// message frame; one reading and one writing task at a time. The codec functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "pkg/msg/msg.h"
#include "pkg/msg/readwriter.h"
#include "pkg/proto/wire/frame.h"

namespace qev::msg {

inline constexpr uint16_t kUDPPacketBinaryCode = 19;
inline constexpr size_t kMaxUDPPayload = 65507;
inline constexpr uint8_t kUDPPacketLocalAddrFlag = 0x01;
inline constexpr uint8_t kUDPPacketRemoteAddrFlag = 0x02;
inline constexpr std::string_view kUDPPacketCodecBinaryV1 = "binary-v1";

// The body of `p` (nullptr fails with "nil UDP packet").
base::Error EncodeUDPPacketBinary(const UDPPacket* p, std::vector<uint8_t>* out);
// A new packet from a body.
base::Error DecodeUDPPacketBinary(std::span<const uint8_t> body, std::shared_ptr<UDPPacket>* out);

class V2BinaryUDPPacketReadWriter final : public ReadWriter {
 public:
  explicit V2BinaryUDPPacketReadWriter(std::shared_ptr<proto::wire::Conn> conn)
      : conn_(std::move(conn)) {}
  base::Error ReadMsg(MessagePtr* out) override;
  // A UDPPacket target is replaced as a whole on success and left unchanged on failure.
  base::Error ReadMsgInto(Message& m) override;
  base::Error WriteMsg(const Message& m) override;

 private:
  std::shared_ptr<proto::wire::Conn> conn_;
};

// A read-writer over a new frame Conn on `stream` with the payload limit 65536.
std::shared_ptr<V2BinaryUDPPacketReadWriter> NewV2BinaryUDPPacketReadWriter(base::ConnPtr stream);

struct [[nodiscard]] ReadWriterResult {
  ReadWriterPtr rw;
  base::Error err;
};

// The read-writer of a UDP work connection:
//   wire "" or "v1", codec ""           classic framing
//   wire "" or "v1", any other codec    "UDP packet codec %q requires wire protocol v2"
//   wire "v2", codec ""                 JSON message frames
//   wire "v2", codec "binary-v1"        V2BinaryUDPPacketReadWriter
//   wire "v2", any other codec          "unsupported UDP packet codec %q"
//   any other wire                      "unsupported wire protocol %q"
ReadWriterResult NewUDPPacketReadWriter(base::ConnPtr stream, std::string_view wireProtocol,
                                        std::string_view codec);

}  // namespace qev::msg
