/*
 * Takes UTF-8 text apart one rune at a time. DecodeRune alone judges whether a sequence is valid;
 * counting, validation, trimming, splitting by runes and quoting step by the size it reports,
 * which is at least 1 for text that is not empty, so their loops end. DecodeLastRune finds a start
 * from the back and leaves the verdict to it. AppendRune goes the other way, and both quoting
 * functions share one escaper. Nothing is kept between calls; the append functions only add to the
 * caller's string.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>

namespace qev::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Tests the top two bits for 10: 0x82 passes, while a lead byte such as 0xE2 gives 0xC0 and fails.
bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Appends the escaped form of one rune inside quotes of kind `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the printable test: the quote and the backslash are printable too, and left bare
  // they would end the quoted text or start an escape.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  int digits;
  if (r < ' ' || r == 0x7f) {
    out.append("\\x");
    digits = 2;
  } else if (r < 0x10000) {
    out.append("\\u");
    digits = 4;
  } else {
    out.append("\\U");
    digits = 8;
  }
  // Highest digit first: U+200B has four digits, so the shifts 12, 8, 4 and 0 give 200b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(r >> shift) & 0xF]);
  }
}

}  // namespace

// The lead byte sets the length, its own payload bits and the smallest rune that needs that
// length; each further byte adds six bits. For E2 82 AC the rune grows from 0x2 to 0x82 to 0x20AC.
// Every failure takes one byte only, so the caller looks at the next byte afresh and no valid rune
// after a broken one is lost.
DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t rune;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms; a lead above 0xF4
  // would pass kMaxRune.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (text.size() < size) return {kRuneError, 1};
  for (size_t i = 1; i < size; ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 AF gives 0x2F, below the minimum 0x800; ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (rune < min || rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kRuneError, 1};
  }
  return {rune, size};
}

DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  auto last = static_cast<uint8_t>(text.back());
  if (last < 0x80) return {last, 1};
  // A rune is at most 4 bytes: look back over at most 3 continuation bytes for its start.
  size_t end = text.size();
  size_t start = end - 1;
  // Stops at 0 for short texts, where the unsigned subtraction would wrap.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<uint8_t>(text[start]))) --start;
  DecodedRune r = DecodeRune(text.substr(start));
  // The sequence found must reach the very end. For E2 82 AC 82 the search goes back to index 0,
  // where a rune of size 3 starts; 0 + 3 is not 4, so the last byte is invalid on its own.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Done before the length is chosen, so that the output is always valid UTF-8 of at most four
  // bytes.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits give 3, the lower six 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(text.substr(i)).size;
    }
  }
  return count;
}

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    // The size matters: U+FFFD properly encoded in the text also decodes as kRuneError, but with
    // size 3, and is valid.
    if (r.rune == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    // The range from \t to \r takes in \n, \v and \f.
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimLeftSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    // An invalid byte decodes as U+FFFD, which is not white space, so trimming stops there.
    if (!IsSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  return text;
}

std::string_view TrimRightSpace(std::string_view text) {
  while (!text.empty()) {
    // Decodes a whole rune from the back, so the byte A0 is trimmed as part of C2 A0 (U+00A0) but
    // stays when it stands alone.
    DecodedRune r = DecodeLastRune(text);
    if (!IsSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  return TrimRightSpace(TrimLeftSpace(text));
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  // Needs its own loop: find would match an empty separator at 0 each time and remove nothing,
  // without end. An empty text gives no parts here, but one empty part with a real separator.
  if (sep.empty()) {
    while (!text.empty()) {
      size_t n = DecodeRune(text).size;
      parts.emplace_back(text.substr(0, n));
      text.remove_prefix(n);
    }
    return parts;
  }
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  // What follows the last separator is added even when empty, so n separators give n + 1 parts and
  // Join restores the text.
  parts.emplace_back(text);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The empty case is apart because size() - 1 would wrap.
  size_t size = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const std::string& part : parts) size += part.size();
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte runes lie outside A to Z, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds letters only. Ignoring the case bit for every byte would make '[' (0x5B) equal '{'
    // (0x7B).
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendQuote(std::string& out, std::string_view text) {
  // Growing geometrically keeps many quotes appended to one buffer linear.
  size_t need = out.size() + text.size() + 2;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out.push_back('"');
  while (!text.empty()) {
    auto b0 = static_cast<uint8_t>(text[0]);
    // A shortcut for printable ASCII; it must leave out exactly what the escaper would change.
    if (b0 >= 0x20 && b0 < 0x7f && b0 != '"' && b0 != '\\') {
      out.push_back(static_cast<char>(b0));
      text.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRune(text);
    // An invalid byte is written from its raw value, since the decoded rune no longer holds it. A
    // real U+FFFD has size 3 and is copied as it stands.
    if (r.rune == kRuneError && r.size == 1) {
      out.append("\\x");
      out.push_back(kHexDigits[b0 >> 4]);
      out.push_back(kHexDigits[b0 & 0xF]);
    } else {
      AppendEscapedRune(out, r.rune, '"');
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuote(out, text);
  return out;
}

void AppendQuoteRune(std::string& out, char32_t rune) {
  if (rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  out.push_back('\'');
  AppendEscapedRune(out, rune, '\'');
  out.push_back('\'');
}

}  // namespace qev::base
