// Pure text helpers of the console layer, shared by both variants and tested on every platform:
// UTF-16 conversion for the Windows calls, the quoting of one program argument in a Windows
// command line, and the terminal's OSC 52 clipboard sequence.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::platform::console {

struct [[nodiscard]] UTF16Result {
  std::u16string text;  // the code units, with a terminating zero unit
  base::Error err;
};

// The UTF-16 form of a UTF-8 text followed by one zero unit; an invalid byte becomes U+FFFD.
// A text that holds a zero character fails with kErrInvalidArgument (console.h).
UTF16Result UTF16FromString(std::string_view text);

// The UTF-8 form of UTF-16 code units (up to the first zero unit, if any); a lone surrogate
// becomes U+FFFD.
std::string StringFromUTF16(std::u16string_view units);

// `arg` as one argument of a Windows command line, read back unchanged by the usual argument
// splitter: as it stands when it holds no blank, tab or double quote and is not empty; else in
// double quotes, with a backslash before each double quote and the backslashes that precede a
// double quote (or the closing one) doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The OSC 52 sequence that asks the terminal to put `text` on the system clipboard:
// ESC "]52;c;", the standard Base64 of the text, BEL.
std::string OSC52Sequence(std::string_view text);

}  // namespace qev::platform::console
