/*
 * Turns a byte stream into packets and back by putting a length before each one. Both directions
 * enforce the same size limits, so whatever the writer accepts the reader accepts too.
 */
#include "pkg/vnet/message.h"

#include "base/format.h"
#include "vantik/pool/buf.h"

namespace qev::vnet {

ReadMessageResult ReadMessage(base::Reader& r) {
  uint8_t head[4];
  if (base::IoResult h = base::ReadFull(r, head); h.err) {
    return {{}, base::Errorf("read message length error: %w", h.err)};
  }
  // Each byte is widened before its shift so the top one cannot overflow a signed int. Bytes 01 00
  // 10 00 give 1 + 16 * 65536 = 1048577, one above the limit.
  const uint32_t len = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                       uint32_t{head[3]} << 24;
  if (len == 0) return {{}, base::NewError("message length is 0")};
  // Checked before the buffer is taken, so a bad length cannot ask for more than the limit.
  if (len > kMaxMessageSize) {
    return {{}, base::Errorf("message too large: %d > %d", len, kMaxMessageSize)};
  }
  std::vector<uint8_t> packet = vantik::pool::GetBuf(len);
  if (base::IoResult d = base::ReadFull(r, packet); d.err) {
    vantik::pool::PutBuf(std::move(packet));
    return {{}, base::Errorf("read message data error: %w", d.err)};
  }
  return {std::move(packet), {}};
}

base::Error WriteMessage(base::Writer& w, std::span<const uint8_t> packet) {
  if (packet.empty()) return base::NewError("message data length is 0");
  if (packet.size() > kMaxMessageSize) {
    return base::Errorf("message too large: %d > %d", packet.size(), kMaxMessageSize);
  }
  // The size check above keeps this narrowing lossless.
  const auto len = static_cast<uint32_t>(packet.size());
  const uint8_t head[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
  if (base::Error err = w.Write(head).err)
    return base::Errorf("write message length error: %w", err);
  if (base::Error err = w.Write(packet).err)
    return base::Errorf("write message data error: %w", err);
  return {};
}

}  // namespace qev::vnet
