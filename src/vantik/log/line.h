// Pieces of a log line: the time stamp and the caller field. Used by the logger; declared here
// so that they can be tested on their own.
//
// Both functions are safe to call from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace qev::vantik::log {

inline constexpr size_t kTimeHeaderSize = 23;

// "2006-01-02 15:04:05.000": the local time of t, milliseconds truncated toward zero. Each thread
// keeps the text of the last second it formatted, so a change of the time zone shows from the
// next second on.
std::array<char, kTimeHeaderSize> FormatTimeHeader(base::Time t);

// Appends "[" + the last two elements of `path` + ":" + line + "]". A path with fewer than two
// "/" is kept whole; "\" counts as "/"; an empty path (no location known) is written "???".
void AppendCallerField(std::string& out, std::string_view path, uint32_t line);

}  // namespace qev::vantik::log
