/*
 * Converts text between UTF-8 and UTF-16 one rune at a time, quotes a program argument in a single
 * pass, and wraps Base64 in a terminal escape sequence. The functions share no state. The zero
 * unit UTF16FromString appends is where StringFromUTF16 stops, so the output of one can go
 * straight into the other.
 */
#include "platform/console/text.h"

#include "base/bytes.h"
#include "base/json/base64.h"
#include "base/strings.h"
#include "platform/console/console.h"

namespace qev::platform::console {

UTF16Result UTF16FromString(std::string_view text) {
  UTF16Result out;
  if (text.find('\0') != std::string_view::npos) {
    out.err = kErrInvalidArgument;
    return out;
  }
  out.text.reserve(text.size() + 1);
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    if (r.rune < 0x10000) {
      out.text.push_back(static_cast<char16_t>(r.rune));
    } else {
      // A rune above U+FFFF needs two units: for U+1F600, v is 0xF600, giving 0xD83D and 0xDE00.
      char32_t v = r.rune - 0x10000;
      out.text.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.text.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  out.text.push_back(u'\0');
  return out;
}

std::string StringFromUTF16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size() && units[i] != 0; i++) {
    char32_t u = units[i];
    bool high = u >= 0xD800 && u < 0xDC00;
    // The bound on i + 1 sends a high surrogate in last place to the replacement branch.
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u < 0xE000) {
      base::AppendRune(out, base::kRuneError);
    } else {
      base::AppendRune(out, u);
    }
  }
  return out;
}

std::string QuoteWindowsArg(std::string_view arg) {
  // An empty argument must get quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count double only when a double quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A trailing run stands before the closing quote, which a single backslash would turn into a
  // literal one.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string OSC52Sequence(std::string_view text) {
  std::string out = "\x1b]52;c;";
  base::json::AppendBase64(out, base::AsBytes(text));
  out.push_back('\a');
  return out;
}

}  // namespace qev::platform::console
