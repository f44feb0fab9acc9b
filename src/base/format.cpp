/*
 * Expands printf-style formats, and plain argument lists, into text appended to one caller-owned
 * string. AppendFormatArgs parses each directive into a fresh FormatSpec and hands it with the
 * next argument to FormatSink::Format, which branches on the argument's kind to the text, integer,
 * float or byte helpers, or calls a custom value's own function, which can write back through the
 * same sink. A verb that does not suit its argument leaves a visible mark in the output instead of
 * failing the call. AppendPrintArgs goes to the sink without any parsing, while ErrorfArgs runs
 * the parser and turns the collected %w positions into the causes of an error.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace qev::base {
namespace {

using Kind = FormatArg::Kind;

// Index 16 holds the letter of the 0x or 0X prefix, so picking a digit table also picks the case
// of the prefix.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";
// Widths and precisions above this are refused, so a stray format cannot allocate gigabytes.
constexpr int kMaxWidth = 1000000;

void AppendVerb(std::string& out, char32_t verb) {
  AppendRune(out, verb);
}

void WritePadding(std::string& out, size_t n, bool zero) {
  out.append(n, zero ? '0' : ' ');
}

// Appends `text` padded to the width of `fs` (counted in runes); `zero` pads with zeros on the
// left when the fs asks for it.
void Pad(std::string& out, std::string_view text, const FormatSpec& fs, bool zero) {
  if (fs.width <= 0) {
    out.append(text);
    return;
  }
  size_t runes = RuneCount(text);
  size_t width = static_cast<size_t>(fs.width);
  // This early return also keeps the unsigned subtraction below from wrapping when the text is
  // already wider than the field.
  if (runes >= width) {
    out.append(text);
    return;
  }
  if (fs.minus) {
    out.append(text);
    // Padding on the right is always blanks, since zeros after a number would change its value.
    WritePadding(out, width - runes, false);
  } else {
    WritePadding(out, width - runes, zero && fs.zero);
    out.append(text);
  }
}

// Cuts `text` to at most `precision` runes.
std::string_view Truncate(std::string_view text, int precision) {
  if (precision < 0) return text;
  size_t at = 0;
  // Advances by whole decoded runes, so a multi-byte character is never cut in half; the byte
  // offset, not the rune count, bounds the result.
  for (int n = 0; n < precision && at < text.size(); ++n) {
    at += DecodeRune(text.substr(at)).size;
  }
  return text.substr(0, at);
}

// Two hexadecimal digits per byte; ' ' puts blanks between bytes, '#' adds 0x (to each byte
// with ' ').
void FormatHexBytes(std::string& out, std::string_view bytes, const FormatSpec& fs,
                    const char* digits) {
  size_t length = bytes.size();
  // Precision counts input bytes here, not digits: %.2x of "abc" gives 6162.
  if (fs.precision >= 0 && static_cast<size_t>(fs.precision) < length) {
    length = static_cast<size_t>(fs.precision);
  }
  size_t width = 2 * length;
  // With no bytes to show, not even the # prefix is written; only the padding remains.
  if (width == 0) {
    if (fs.width > 0) WritePadding(out, static_cast<size_t>(fs.width), fs.zero);
    return;
  }
  if (fs.space) {
    // With both flags each byte takes four characters, plus one blank between neighbours: 3 bytes
    // give 3 * 4 + 2 = 14, as in "0x01 0x02 0x03".
    if (fs.sharp) width *= 2;
    width += length - 1;
  } else if (fs.sharp) {
    width += 2;
  }
  size_t want = fs.width > 0 ? static_cast<size_t>(fs.width) : 0;
  if (want > width && !fs.minus) WritePadding(out, want - width, fs.zero);
  if (fs.sharp) {
    out.push_back('0');
    out.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (fs.space && i > 0) {
      out.push_back(' ');
      if (fs.sharp) {
        out.push_back('0');
        out.push_back(digits[16]);
      }
    }
    // The cast to unsigned matters where char is signed: a byte such as 0xC3 would otherwise shift
    // to a negative index into the digit table.
    auto c = static_cast<uint8_t>(bytes[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  if (want > width && fs.minus) WritePadding(out, want - width, false);
}

// A text under %v %s %q %x %X; false for any other verb.
bool FormatText(std::string& out, std::string_view text, const FormatSpec& fs) {
  // The default case must return false without having written anything, because callers then write
  // a mark or a number list in its place.
  switch (fs.verb) {
    case 'v':
    case 's':
      // The cut comes before the padding, so %5.2s of "hello" gives three blanks and "he".
      Pad(out, Truncate(text, fs.precision), fs, true);
      return true;
    case 'q':
      if (fs.width <= 0) {
        // Truncation applies to the source text, so precision counts neither the quotes nor the
        // escapes. Without a width the quoted text goes straight to the output, with no temporary
        // string to measure.
        AppendQuote(out, Truncate(text, fs.precision));
      } else {
        Pad(out, Quote(Truncate(text, fs.precision)), fs, true);
      }
      return true;
    case 'x':
      FormatHexBytes(out, text, fs, kLowerHex);
      return true;
    case 'X':
      FormatHexBytes(out, text, fs, kUpperHex);
      return true;
    default:
      return false;
  }
}

// An integer given as magnitude and sign, in the base of the verb, with precision as the least
// number of digits and the flags for sign, prefix and zero padding.
void FormatMagnitude(std::string& out, uint64_t u, bool negative, const FormatSpec& fs) {
  int base = 10;
  const char* digits = kLowerHex;
  switch (fs.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, digits = kUpperHex;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  int min_digits = 0;
  if (fs.precision >= 0) {
    min_digits = fs.precision;
    if (min_digits == 0 && u == 0) {
      // A precision of 0 prints nothing of a zero, but still pads.
      if (fs.width > 0) WritePadding(out, static_cast<size_t>(fs.width), false);
      return;
    }
  } else if (fs.zero && fs.width > 0 && !fs.minus) {
    // Zero padding is done by raising the least number of digits, with one place kept for a sign:
    // %05d of -42 asks for 4 digits and gives -0042. An explicit precision takes the branch above
    // instead, so %08.3d of 5 gives 005 behind five blanks.
    min_digits = fs.width;
    if (negative || fs.plus || fs.space) --min_digits;
  }
  char buf[72];  // 64 binary digits, a sign and a prefix
  char* end = buf + sizeof(buf);
  char* w = end;
  // Digits are produced lowest first, so the buffer is filled from its end backwards. Testing
  // after the body makes a zero yield one digit.
  do {
    *--w = digits[u % base];
    u /= base;
  } while (u > 0);
  // The difference is signed and clamped at 0, because a number may have more digits than the
  // minimum; converted directly to size_t it would become a huge count.
  size_t zeros = static_cast<size_t>(std::max<ptrdiff_t>(0, min_digits - (end - w)));
  std::string_view body(w, end - w);
  char head[4];
  size_t head_size = 0;
  if (negative) {
    head[head_size++] = '-';
  } else if (fs.plus) {
    head[head_size++] = '+';
  } else if (fs.space) {
    head[head_size++] = ' ';
  }
  // The head holds at most three characters, a sign and a two-character prefix, which fits its
  // four bytes.
  if (fs.sharp && base == 16) {
    head[head_size++] = '0', head[head_size++] = digits[16];
  } else if (fs.sharp && base == 2) {
    head[head_size++] = '0', head[head_size++] = 'b';
  } else if (fs.verb == 'O') {
    // Unlike the other prefixes, 0o comes with the verb O itself and needs no # flag.
    head[head_size++] = '0', head[head_size++] = 'o';
  } else if (fs.sharp && base == 8 && zeros == 0 && body[0] != '0') {
    // The # flag only guarantees a leading 0 in octal, so none is added when precision or the
    // value already supplies one: %#o of 8 gives 010, and %#o of 0 stays 0.
    head[head_size++] = '0';
  }
  size_t size = head_size + zeros + body.size();
  size_t want = fs.width > 0 ? static_cast<size_t>(fs.width) : 0;
  // Only blanks are left to write here, since zero padding has already become part of the digit
  // count.
  if (want > size && !fs.minus) WritePadding(out, want - size, false);
  out.append(head, head_size);
  WritePadding(out, zeros, true);
  out.append(body);
  if (want > size && fs.minus) WritePadding(out, want - size, false);
}

// `u` is the magnitude and `negative` its sign; `arg` is needed only to name the type and value in
// the mark of an unsuitable verb.
void FormatInteger(FormatSink& sink, const FormatArg& arg, uint64_t u, bool negative,
                   const FormatSpec& fs) {
  std::string& out = sink.out();
  switch (fs.verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
      FormatMagnitude(out, u, negative, fs);
      return;
    case 'c':
    case 'q': {
      // A rune: the value itself when it is one, U+FFFD otherwise.
      char32_t rune = negative || u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      std::string text;
      if (fs.verb == 'c') {
        AppendRune(text, rune);
      } else {
        AppendQuoteRune(text, rune);
      }
      Pad(out, text, fs, true);
      return;
    }
    default:
      sink.BadVerb(arg, fs);
  }
}

// The shortest text that reads back as v: in %e form when the decimal exponent is below -4 or
// at least 6 (1e+06, 1.23456789e+08, 3e-05), otherwise in %f form (123456, 0.0001, 1.5).
std::string_view ShortestFloat(char* buf, size_t size, double v, bool is_float32) {
  // The scientific form is made first because it shows the decimal exponent: 1234567 gives
  // 1.234567e+06 and is returned as it is, while 123456 has exponent 5 and is converted again.
  // Converting as float keeps 0.1f at 0.1 instead of exposing the extra digits of its double
  // value.
  auto sci = is_float32 ? std::to_chars(buf, buf + size, static_cast<float>(v),
                                        std::chars_format::scientific)
                        : std::to_chars(buf, buf + size, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  size_t e = text.find('e');
  // from_chars accepts a minus sign but no plus sign, so a '+' must be stepped over first.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return text;
  // This conversion reuses `buf` and overwrites what `text` views, so `text` must not be read from
  // here on.
  auto fixed = is_float32
                   ? std::to_chars(buf, buf + size, static_cast<float>(v), std::chars_format::fixed)
                   : std::to_chars(buf, buf + size, v, std::chars_format::fixed);
  return std::string_view(buf, fixed.ptr - buf);
}

// Picks the notation from the verb, converts the number into a local buffer, then takes off its
// sign so that sign, padding and digits can be written in the right order. Infinities and NaN
// leave early.
void FormatFloat(FormatSink& sink, const FormatArg& arg, const FormatSpec& fs) {
  std::chars_format format;
  int precision = fs.precision;
  bool upper = false;
  switch (fs.verb) {
    case 'v':
    case 'g':
      format = std::chars_format::general;
      break;
    case 'G':
      format = std::chars_format::general, upper = true;
      break;
    case 'e':
      format = std::chars_format::scientific;
      break;
    case 'E':
      format = std::chars_format::scientific, upper = true;
      break;
    case 'f':
    case 'F':
      format = std::chars_format::fixed;
      break;
    default:
      sink.BadVerb(arg, fs);
      return;
  }
  // The general form keeps -1, which later selects the shortest text that reads back; the e and f
  // forms default to six decimals.
  if (precision < 0 && format != std::chars_format::general) precision = 6;
  double v = arg.f;
  std::string& out = sink.out();
  // Room for the digits of the largest double in fixed form and the precision.
  char small[512];
  std::string large;
  // The largest double has 309 digits before the point, so 330 also covers the sign and the point.
  // The stack buffer serves precisions up to 182; %.200f needs 530 bytes and uses the string.
  size_t room = 330 + static_cast<size_t>(std::max(precision, 0));
  char* start = small;
  if (room > sizeof(small)) {
    large.resize(room);
    start = large.data();
  } else {
    room = sizeof(small);
  }
  std::string_view num;
  if (std::isnan(v)) {
    num = fs.plus ? "+NaN" : fs.space ? " NaN" : "NaN";
  } else if (std::isinf(v)) {
    // Infinity carries a sign even without the + flag; the blank flag replaces the plus sign
    // unless + is given too.
    num = v > 0 ? (fs.space && !fs.plus ? " Inf" : "+Inf") : "-Inf";
  }
  if (!num.empty()) {
    // Zero padding is turned off for these words, so they are filled with blanks even under the 0
    // flag.
    Pad(out, num, fs, false);
    return;
  }
  if (precision < 0) {
    num = ShortestFloat(start, room, v, arg.is_float32);
  } else {
    auto r = arg.is_float32
                 ? std::to_chars(start, start + room, static_cast<float>(v), format, precision)
                 : std::to_chars(start, start + room, v, format, precision);
    num = std::string_view(start, r.ptr - start);
  }
  if (upper) {
    // `num` views the start of this buffer, so editing in place changes it too. The exponent mark
    // is the only letter possible here, as NaN and infinities have already returned.
    for (char* p = start; p < start + num.size(); ++p) {
      if (*p == 'e') *p = 'E';
    }
  }
  // The sign is read from the text and not by comparing v with 0, so negative zero keeps its minus
  // sign.
  bool negative = num[0] == '-';
  if (negative) num.remove_prefix(1);
  char sign = negative ? '-' : fs.plus ? '+' : fs.space ? ' ' : 0;
  size_t size = num.size() + (sign ? 1 : 0);
  size_t want = fs.width > 0 ? static_cast<size_t>(fs.width) : 0;
  // For example, %08.3f of -3.14159 has the digits 3.142 and a size of 6 with the sign, so two
  // zeros go in between: -003.142.
  if (want > size && fs.zero && !fs.minus) {
    // Zeros go between the sign and the digits.
    if (sign) out.push_back(sign);
    WritePadding(out, want - size, true);
    out.append(num);
    return;
  }
  if (want > size && !fs.minus) WritePadding(out, want - size, false);
  if (sign) out.push_back(sign);
  out.append(num);
  if (want > size && fs.minus) WritePadding(out, want - size, false);
}

// A byte sequence: a text under %s %q %x %X, otherwise a list of numbers.
void FormatBytes(FormatSink& sink, const FormatArg& arg, const FormatSpec& fs) {
  std::string_view bytes(arg.s.data, arg.s.size);
  // %v is held back because FormatText would accept it and print text. Any verb FormatText
  // refuses, such as %d, falls through to the list, where width and flags apply to each number
  // separately.
  if (fs.verb != 'v' && FormatText(sink.out(), bytes, fs)) return;
  sink.Write('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) sink.Write(' ');
    FormatInteger(sink, MakeFormatArg(static_cast<uint8_t>(bytes[i])),
                  static_cast<uint8_t>(bytes[i]), false, fs);
  }
  sink.Write(']');
}

// The verbs under which a value with a text form (errors, durations, String()) prints as text.
bool IsTextVerb(char32_t verb) {
  // This set must match the verbs FormatText accepts, because the duration case in Format ignores
  // that function's result.
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
}

// A width or precision taken from an argument ('*'); false when it is not a usable integer.
bool IntFromArg(const FormatArg& arg, int* value) {
  // Negative values pass on purpose: the parser reads a negative width as left alignment and a
  // negative precision as none.
  if (arg.kind == Kind::kInt && arg.i >= -kMaxWidth && arg.i <= kMaxWidth) {
    *value = static_cast<int>(arg.i);
    return true;
  }
  if (arg.kind == Kind::kUint && arg.u <= static_cast<uint64_t>(kMaxWidth)) {
    *value = static_cast<int>(arg.u);
    return true;
  }
  return false;
}

// Reads the decimal digits at format[*i] (none reads as 0) into `value`; false when the number
// is too large.
bool ParseNumber(std::string_view format, size_t* i, int* value) {
  int64_t n = 0;
  while (*i < format.size() && format[*i] >= '0' && format[*i] <= '9') {
    // Accumulation stops once the limit is passed, so n stays at or below 10000009 and cannot
    // overflow, yet the remaining digits are still consumed and do not leak into the output as
    // text.
    if (n <= kMaxWidth) n = n * 10 + (format[*i] - '0');
    ++*i;
  }
  if (n > kMaxWidth) return false;
  *value = static_cast<int>(n);
  return true;
}

}  // namespace

void FormatSink::WritePadded(std::string_view text, const FormatSpec& fs) {
  Pad(out_, text, fs, true);
}

void FormatSink::BadVerb(const FormatArg& arg, const FormatSpec& fs) {
  out_.append("%!");
  AppendVerb(out_, fs.verb);
  out_.push_back('(');
  if (arg.kind == Kind::kNil) {
    out_.append("<nil>");
  } else {
    if (arg.type_name != nullptr) out_.append(arg.type_name());
    out_.push_back('=');
    // The value is printed with a default spec, that is %v without width or flags. Reusing the
    // unsuitable verb would lead straight back here without end.
    Format(arg, FormatSpec{});
  }
  out_.push_back(')');
}

void FormatSink::Format(const FormatArg& arg, const FormatSpec& fs) {
  // %T is answered before the branch on kind, so it works for every value, custom ones included.
  if (fs.verb == 'T') {
    Pad(out_, arg.kind == Kind::kNil || arg.type_name == nullptr ? "<nil>" : arg.type_name(), fs,
        true);
    return;
  }
  switch (arg.kind) {
    case Kind::kNil:
      if (fs.verb == 'v') {
        Pad(out_, "<nil>", fs, true);
      } else {
        BadVerb(arg, fs);
      }
      return;
    case Kind::kBool:
      if (fs.verb == 'v' || fs.verb == 't') {
        Pad(out_, arg.b ? "true" : "false", fs, true);
      } else {
        BadVerb(arg, fs);
      }
      return;
    case Kind::kInt:
      // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest
      // int64_t, whose negation does not fit the signed type.
      FormatInteger(*this, arg, arg.i < 0 ? 0 - static_cast<uint64_t>(arg.i) : arg.i, arg.i < 0,
                    fs);
      return;
    case Kind::kUint:
      FormatInteger(*this, arg, arg.u, false, fs);
      return;
    case Kind::kFloat:
      FormatFloat(*this, arg, fs);
      return;
    case Kind::kString:
      if (!FormatText(out_, std::string_view(arg.s.data, arg.s.size), fs)) BadVerb(arg, fs);
      return;
    case Kind::kBytes:
      FormatBytes(*this, arg, fs);
      return;
    case Kind::kError:
      // `err` can be dereferenced because MakeArg gives an empty Error the kind kNil, which is
      // handled above.
      if (!FormatText(out_, arg.err->Text(), fs)) BadVerb(arg, fs);
      return;
    case Kind::kDuration:
      if (IsTextVerb(fs.verb)) {
        FormatText(out_, FormatDuration(Duration(arg.i)), fs);
      } else {
        // Other verbs print the count of nanoseconds, as for any integer.
        FormatInteger(*this, arg, arg.i < 0 ? 0 - static_cast<uint64_t>(arg.i) : arg.i, arg.i < 0,
                      fs);
      }
      return;
    case Kind::kCustom:
      // The spec is passed on unchanged, which is how lists and maps apply one verb, width and set
      // of flags to each element.
      arg.custom.format(*this, arg.custom.value, fs);
      return;
  }
}

void FormatSink::Record(const FormatSpec& fs, std::initializer_list<FormatField> fields) {
  out_.push_back('{');
  bool first = true;
  for (const FormatField& field : fields) {
    if (!first) out_.push_back(' ');
    first = false;
    if (fs.plus_v) {
      out_.append(field.name);
      out_.push_back(':');
    }
    // Fields receive the same spec, so a width pads each field rather than the whole record, and
    // plus_v reaches nested records.
    Format(field.arg, fs);
  }
  out_.push_back('}');
}

namespace format_internal {

void FormatStringerText(FormatSink& sink, std::string_view text, const FormatSpec& fs,
                        TypeNameFn type_name) {
  if (FormatText(sink.out(), text, fs)) return;
  // The text is wrapped as a string argument under the value's own type name, so the mark shows
  // that type and the text.
  FormatArg arg = MakeFormatArg(text);
  arg.type_name = type_name;
  sink.BadVerb(arg, fs);
}

void WriteMapEntry(FormatSink& sink, bool first, const FormatArg& key, const FormatArg& value,
                   const FormatSpec& fs) {
  if (!first) sink.Write(' ');
  sink.Format(key, fs);
  sink.Write(':');
  sink.Format(value, fs);
}

}  // namespace format_internal

void AppendFormatArgs(std::string& out, std::string_view format, std::span<const FormatArg> args,
                      std::vector<size_t>* wrapped) {
  // Growing geometrically keeps appends to a long buffer (a log line in the making) linear.
  size_t need = out.size() + format.size() + 16 * args.size();
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  FormatSink sink(out);
  size_t next = 0;  // the next argument
  size_t i = 0;
  while (i < format.size()) {
    size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    FormatSpec fs;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so %05d means
    // zero padding with width 5.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '#') {
        fs.sharp = true;
      } else if (c == '0') {
        fs.zero = !fs.minus;  // zeros only ever pad on the left
      } else if (c == '+') {
        fs.plus = true;
      } else if (c == '-') {
        // Together with the '0' case this keeps minus and zero from both being set, whichever
        // comes first in the format.
        fs.minus = true, fs.zero = false;
      } else if (c == ' ') {
        fs.space = true;
      } else {
        break;
      }
    }

    if (i < format.size() && format[i] == '*') {
      ++i;
      int width = 0;
      if (next < args.size() && IntFromArg(args[next], &width)) {
        // A width argument of -8 means left-aligned in 8 columns.
        if (width < 0) fs.minus = true, fs.zero = false, width = -width;
        fs.width = width;
      } else {
        out.append("%!(BADWIDTH)");
      }
      // The argument counts as used even when it was unsuitable or absent, so the verb takes the
      // one after it. `next` may therefore pass args.size(), which is why later tests compare with
      // < and >= and not for equality.
      ++next;
    } else if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      if (!ParseNumber(format, &i, &fs.width)) {
        // Formatting goes on without a width after the mark, so the value itself still appears.
        fs.width = -1;
        out.append("%!(BADWIDTH)");
      }
    }

    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        int precision = 0;
        if (next < args.size() && IntFromArg(args[next], &precision)) {
          fs.precision = precision < 0 ? -1 : precision;  // negative means none
        } else {
          out.append("%!(BADPREC)");
        }
        ++next;
      } else if (!ParseNumber(format, &i, &fs.precision)) {  // "%.f" has precision 0
        fs.precision = -1;
        out.append("%!(BADPREC)");
      }
    }

    if (i >= format.size()) {
      // Leaving the loop still runs the check for leftover arguments: "50%" with the argument 1
      // gives "50%!(NOVERB)%!(EXTRA int=1)".
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is decoded as a rune, so a non-ASCII character after the percent sign is consumed
    // whole and shown intact in a mark.
    DecodedRune verb = DecodeRune(format.substr(i));
    i += verb.size;
    fs.verb = verb.rune;

    // A percent sign uses up no argument and ignores any width or flags parsed before it.
    if (fs.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!");
      AppendVerb(out, fs.verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next];
    if (fs.verb == 'v') {
      // %+v names the fields of records and prints no sign; %#v prints like %v.
      if (fs.plus) fs.plus = false, fs.plus_v = true;
      fs.sharp = false;
    }
    if (fs.verb == 'w') {
      // An empty Error has the kind kNil, so %w of a success value is marked as "%!w(<nil>)" and
      // is not recorded as a cause.
      if (arg.kind == Kind::kError) {
        if (wrapped != nullptr) wrapped->push_back(next);
        // The text helpers do not know the verb w, so it is replaced by v before formatting.
        fs.verb = 'v';
        sink.Format(arg, fs);
      } else {
        sink.BadVerb(arg, fs);
      }
    } else {
      sink.Format(arg, fs);
    }
    ++next;
  }

  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      if (args[k].kind == Kind::kNil) {
        out.append("<nil>");
      } else {
        if (args[k].type_name != nullptr) out.append(args[k].type_name());
        out.push_back('=');
        sink.Format(args[k], FormatSpec{});
      }
    }
    out.push_back(')');
  }
}

void AppendPrintArgs(std::string& out, std::span<const FormatArg> args, bool line) {
  FormatSink sink(out);
  bool previous_text = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool text = args[k].kind == Kind::kString;
    // Only kString counts as text here; errors and values with a String() method do not.
    // Sprint("a", 1, 2) thus gives "a1 2": no blank next to "a", one between the two numbers.
    if (k > 0 && (line || (!text && !previous_text))) out.push_back(' ');
    sink.Format(args[k], FormatSpec{});
    previous_text = text;
  }
  if (line) out.push_back('\n');
}

Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string text;
  std::vector<size_t> wrapped;
  AppendFormatArgs(text, format, args, &wrapped);
  // Without a recorded %w argument there is nothing to wrap, and the result is a plain error with
  // this text.
  if (wrapped.empty()) return NewError(std::move(text));
  std::sort(wrapped.begin(), wrapped.end());
  wrapped.erase(std::unique(wrapped.begin(), wrapped.end()), wrapped.end());
  std::vector<Error> causes;
  causes.reserve(wrapped.size());
  // Each index was recorded only for an argument of kind kError, so `err` is the active union
  // member. The Error objects are copied into the vector, in argument order.
  for (size_t k : wrapped) causes.push_back(*args[k].err);
  return WrapAllWithText(std::move(text), std::move(causes));
}

}  // namespace qev::base
