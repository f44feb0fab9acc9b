/*
 * Appends strings, floats and ready-made JSON text to a caller's string in a fixed textual form.
 * AppendString and AppendCompact share one escaping pass, which copies unchanged stretches whole
 * and puts escapes between them; compaction runs it in a narrower mode because its strings are
 * escaped already. AppendCompact and Indent first have a Reader check the whole text and then scan
 * it with simple rules that hold only for valid JSON. Errors are found before the first append, so
 * a failed call leaves the output as it was.
 */
#include "base/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/json/errors.h"
#include "base/json/json.h"
#include "base/json/reader.h"
#include "base/strings.h"

namespace qev::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that AppendString cannot copy as they are.
constexpr bool NeedsEscape(uint8_t c) {
  // Bytes from 0x80 up are included although most are copied in the end: they must be decoded
  // first to find U+2028, U+2029 and invalid UTF-8.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Filled at compile time, so the scan costs one lookup for each plain byte.
struct EscapeTable {
  bool needs[256];
  constexpr EscapeTable() : needs() {
    for (int c = 0; c < 256; ++c) needs[c] = NeedsEscape(static_cast<uint8_t>(c));
  }
};
constexpr EscapeTable kEscape;

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {
      '\\',           'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
      kHex[code & 15]};
  out.append(buf, 6);
}

// Appends the string body (no quotes). With `html_only`, only <, >, &, U+2028 and U+2029 are
// escaped (the rest is known to be valid JSON string text already).
void AppendEscaped(std::string& out, std::string_view text, bool html_only) {
  // Read as unsigned bytes, because a negative char would index outside the table.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (!kEscape.needs[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      // In this mode a quote or backslash already belongs to an escape, and escaping it again
      // would change the string's meaning.
      if (html_only && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          AppendUnicodeEscape(out, c);
          break;
      }
      run = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    // The size is tested too, because a U+FFFD properly encoded in the text takes three bytes and
    // must be copied, not treated as a bad byte.
    bool invalid = r.rune == kRuneError && r.size == 1;
    if (r.rune == 0x2028 || r.rune == 0x2029 || (invalid && !html_only)) {
      out.append(text.data() + run, i - run);
      AppendUnicodeEscape(out, invalid ? 0xFFFD : r.rune);
      run = i + r.size;
    }
    // Without an escape `run` stays behind, so the character is copied later with its neighbours.
    i += r.size;
  }
  out.append(text.data() + run, n - run);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Checks that `text` is exactly one valid value.
Error CheckValid(std::string_view text) {
  Reader reader(text);
  if (!reader.Skip() || !reader.ExpectEnd()) return reader.error();
  return {};
}

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  AppendEscaped(out, text, false);
  out += '"';
}

Error AppendFloat(std::string& out, double value, int bits) {
  if (std::isnan(value)) return MakeError<UnsupportedValueError>("NaN");
  if (std::isinf(value)) return MakeError<UnsupportedValueError>(value > 0 ? "+Inf" : "-Inf");
  double abs = std::fabs(value);
  bool exponent = false;
  // Zero is below 1e-6 and would otherwise take the exponent form; this way it is written as "0"
  // or "-0".
  if (abs != 0) {
    if (bits == 32) {
      // Compared as float, because 1e-6f widened to double lies slightly below 1e-6 and would
      // wrongly get an exponent.
      float f = static_cast<float>(abs);
      exponent = f < 1e-6f || f >= 1e21f;
    } else {
      exponent = abs < 1e-6 || abs >= 1e21;
    }
  }
  // Ample for either form: fixed is used only from 1e-6 to below 1e21, so the longest texts have
  // about 25 characters.
  char buf[64];
  auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), format)
                 : std::to_chars(buf, buf + sizeof buf, value, format);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" reads "1e-7", as the platform writes it.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

Error AppendCompact(std::string& out, std::string_view text) {
  // Must come first: the search for a closing quote below has no bounds check and relies on every
  // string being closed.
  if (Error err = CheckValid(text)) return err;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A string: find its end (escapes skipped), then copy it with the HTML escapes.
    size_t j = i + 1;
    while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    out += '"';
    AppendEscaped(out, text.substr(i + 1, j - i - 1), true);
    out += '"';
    i = j + 1;
  }
  return {};
}

Error Indent(std::string* out, std::string_view compact, std::string_view prefix,
             std::string_view indent) {
  if (Error err = CheckValid(compact)) return err;
  std::string& o = *out;
  o.reserve(o.size() + compact.size() * 2);
  const size_t n = compact.size();
  int depth = 0;
  bool need_indent = false;  // an opening bracket waits to see whether its container is empty
  for (size_t i = 0; i < n; ++i) {
    char c = compact[i];
    if (IsSpace(c)) continue;
    // The first item of a container opens its level: in "[1]" the '1' triggers the line break and
    // raises depth to 1, while in "[]" nothing does.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      AppendNewline(o, prefix, indent, depth);
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        o.append(compact.substr(i, j - i + 1));
        // Stops on the closing quote; the loop's own increment steps past it.
        i = j;
        break;
      }
      case '{':
      case '[':
        o += c;
        need_indent = true;
        break;
      case ',':
        o += c;
        AppendNewline(o, prefix, indent, depth);
        break;
      case ':':
        o += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // "{}" and "[]" stay as they are
        } else {
          // Lowered before the line break, so the closing bracket lines up with the line that
          // opened its container.
          --depth;
          AppendNewline(o, prefix, indent, depth);
        }
        o += c;
        break;
      default:
        o += c;
        break;
    }
  }
  return {};
}

}  // namespace qev::base::json
