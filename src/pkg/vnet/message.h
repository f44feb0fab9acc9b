// The framing of virtual-network streams: every IP packet travels as
//
//   length: 4 bytes, unsigned, little-endian (not network order), 1 to kMaxMessageSize
//   data:   exactly `length` bytes, one IP packet
//
// A reader and a writer of one frame at a time; a stream needs one writer task so that the two
// writes of a frame never interleave with another frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace qev::vnet {

inline constexpr size_t kMaxMessageSize = 1048576;

struct [[nodiscard]] ReadMessageResult {
  // The packet, in a buffer of the shared pool (vantik/pool) that the caller may give back.
  std::vector<uint8_t> packet;
  base::Error err;
};
// Reads one frame. Errors: "read message length error: %w", "message length is 0", "message too
// large: %d > %d", "read message data error: %w" (a short stream included).
ReadMessageResult ReadMessage(base::Reader& r);

// Writes `packet` as one frame: the length, then the data in a second write. Errors: "message
// data length is 0", "message too large: %d > %d", "write message length error: %w", "write
// message data error: %w".
base::Error WriteMessage(base::Writer& w, std::span<const uint8_t> packet);

}  // namespace qev::vnet
