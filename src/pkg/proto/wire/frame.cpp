/*
 * Turns `Frame` values into bytes on a stream and back, with one check of flags and length for
 * both directions, made before any payload byte is read or any byte at all is written.
 */
#include "pkg/proto/wire/frame.h"

#include "base/bytes.h"

namespace qev::proto::wire {

base::Error WriteMagic(base::Writer& w) {
  return w.Write(kMagic).err;
}

base::Error WriteMagicIfV2(base::Writer& w, std::string_view wireProtocol) {
  if (wireProtocol != "v2") return {};
  return WriteMagic(w);
}

base::Error UnexpectedFrameType(uint16_t got, uint16_t want) {
  return base::Errorf("unexpected frame type %d, want %d", got, want);
}

// `length` is 64 bits wide so that a payload size is compared before it is narrowed; one that
// passes fits the header's 32-bit field.
base::Error Conn::CheckFrame(uint16_t flags, uint64_t length) const {
  if (flags != 0) return base::Errorf("unsupported frame flags: %d", flags);
  if (length > max_payload_) {
    return base::Errorf("frame payload length %d exceeds limit %d", length, max_payload_);
  }
  return {};
}

base::Error Conn::ReadFrame(Frame* out) {
  uint8_t header[kFrameHeaderSize];
  if (base::Error err = base::ReadFull(*rw_, header).err) return err;
  const uint16_t type = base::big_endian::Uint16(header);
  const uint16_t flags = base::big_endian::Uint16(std::span(header).subspan(2));
  const uint32_t length = base::big_endian::Uint32(std::span(header).subspan(4));
  // Must come before the resize: the length is the peer's claim, and memory is set aside only up
  // to the limit. A refused frame leaves its payload unread and `out` unchanged.
  if (base::Error err = CheckFrame(flags, length)) return err;
  out->Type = type;
  out->Flags = 0;
  out->Payload.resize(length);
  if (length > 0) {
    // On failure `out` already has the new type and size, so its content must not be used.
    if (base::Error err = base::ReadFull(*rw_, out->Payload).err) return err;
  }
  return {};
}

base::Error Conn::WriteFrame(const Frame& frame) {
  if (base::Error err = CheckFrame(frame.Flags, frame.Payload.size())) return err;
  uint8_t header[kFrameHeaderSize];
  base::big_endian::PutUint16(header, frame.Type);
  base::big_endian::PutUint16(std::span(header).subspan(2), frame.Flags);
  base::big_endian::PutUint32(std::span(header).subspan(4),
                              static_cast<uint32_t>(frame.Payload.size()));
  if (base::Error err = rw_->Write(header).err) return err;
  return rw_->Write(frame.Payload).err;
}

}  // namespace qev::proto::wire
