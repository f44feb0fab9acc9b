// The fixed labels of the wire v2 key schedule.
//
// Both ends of a session compute the transcript hash and the control keys on their own, so these
// bytes must be exactly those of the relay server; the relay test peer includes this header.
#pragma once

#include <string_view>

namespace qev::proto::wire {

// Opens every transcript hash (29 bytes).
inline constexpr std::string_view transcriptLabel = "qev wire v2 crypto transcript";
// Opens the HKDF info of every control key (25 bytes, the last a blank).
inline constexpr std::string_view controlKeyLabel = "qev wire v2 aead control ";

static_assert(transcriptLabel.size() == 29);
static_assert(controlKeyLabel.size() == 25 && controlKeyLabel.back() == ' ');

}  // namespace qev::proto::wire
