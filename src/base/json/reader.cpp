/*
 * Moves one cursor, pos_, over the text and checks the grammar on the way. A value read calls Peek
 * to classify the next byte, then a Scan method tests the spelling and puts pos_ behind the value.
 * Completed values set after_value_, which NextMember and NextElement read to decide whether a
 * comma is due; an opening bracket, a key's colon or the step to an element clears it. Skip drives
 * these same methods with null outputs, so skipped and decoded values meet the same grammar.
 * Failures end in Fail, which records the error and moves the cursor to the end.
 */
#include "base/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/errors.h"
#include "base/strings.h"

namespace qev::base::json {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the error texts show it: 'x', '\n', '\x01', '\u0080', 'é' (the byte taken as the
// code point of the same value).
std::string QuoteChar(uint8_t c) {
  std::string out;
  AppendQuoteRune(out, c);
  return out;
}

// The offset of the first byte from `i` on that a string scan must look at: a quote, a backslash,
// a control character, or (with `stop_high`) a byte of 0x80 or above; `n` when there is none.
// Eight bytes at a time while none of them is such a byte.
size_t ScanPlain(const uint8_t* p, size_t i, size_t n, bool stop_high) {
  // Subtracting 1 from a zero byte sets its high bit, so after the XOR a quote (0x22 ^ 0x22 = 0,
  // then 0xFF) shows up under kHigh. The 0x20 term finds control characters likewise. Borrows can
  // mark extra bytes, but only above a real hit.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t slash = w ^ (kOnes * '\\');
    uint64_t hits =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    if (stop_high) hits |= w;
    // The word tells that a hit exists, not where, so the byte loop below finds the exact offset.
    // That loop also handles the last bytes when fewer than eight are left.
    if (hits & kHigh) break;
    i += 8;
  }
  for (; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\' || c < 0x20 || (stop_high && c >= 0x80)) return i;
  }
  return n;
}

Token TokenOf(char c) {
  switch (c) {
    case '{':
      return Token::kObject;
    case '[':
      return Token::kArray;
    case '"':
      return Token::kString;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case 'n':
      return Token::kNull;
    default:
      return (c == '-' || IsDigit(c)) ? Token::kNumber : Token::kInvalid;
  }
}

// Whether an out-of-range number literal is too small (rather than too large) for a double: the
// decimal exponent of its first significant digit is negative.
bool IsUnderflow(std::string_view lit) {
  // The literal must not be empty. For "123e5" the first significant digit has index 0 of 3, so
  // lead is 3 - 1 - 0 = 2; for "0.0012" it is the third fraction digit, so lead is -3. Adding the
  // written exponent gives the true magnitude.
  size_t i = lit[0] == '-' ? 1 : 0;
  int64_t int_digits = 0;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  for (; i < lit.size() && IsDigit(lit[i]); ++i, ++int_digits) {
    if (!found && lit[i] != '0') {
      found = true;
      lead = int_digits;
    }
  }
  if (found) lead = int_digits - 1 - lead;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (int64_t j = 0; i < lit.size() && IsDigit(lit[i]); ++i, ++j) {
      if (!found && lit[i] != '0') {
        found = true;
        lead = -(j + 1);
      }
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = i < lit.size() && lit[i] == '-';
    if (i < lit.size() && (lit[i] == '-' || lit[i] == '+')) ++i;
    // The bound stops the sum soon after 2^40, far from overflowing int64_t, however many exponent
    // digits the text holds. The sign of the result is long settled by then.
    for (; i < lit.size() && IsDigit(lit[i]) && exp < (int64_t{1} << 40); ++i) {
      exp = exp * 10 + (lit[i] - '0');
    }
    if (negative) exp = -exp;
  }
  // A literal made of zeros alone has no significant digit and never counts as underflow.
  return found && lead + exp < 0;
}

}  // namespace

// from_chars reports too large and too small with the same error code, so IsUnderflow has to tell
// them apart: "1e309" gives false, "-1e-400" gives true and -0.0. `*out` is written on success
// only.
bool ParseFloat(std::string_view literal, double* out) {
  double v = 0;
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, v);
  if (ec == std::errc::result_out_of_range && IsUnderflow(literal)) {
    v = literal[0] == '-' ? -0.0 : 0.0;
    ec = std::errc();
  }
  // from_chars stops at the first byte it cannot use and also accepts words such as "inf" and
  // "nan", so both the end pointer and finiteness are tested.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

void Reader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Returns false so that callers can pass the failure straight on. With pos_ at the end, a later
// call that does not look at err_ first still finds nothing to read.
bool Reader::Fail(std::string message, size_t at) {
  if (!err_) err_ = NewSyntaxError(std::move(message), static_cast<int64_t>(at));
  pos_ = text_.size();
  return false;
}

bool Reader::FailChar(std::string_view context, size_t at) {
  // Callers need not test for the end before naming a bad character: an offset past the text
  // becomes the end-of-input error.
  if (at >= text_.size()) return FailEnd();
  std::string message = "invalid character ";
  message += QuoteChar(static_cast<uint8_t>(text_[at]));
  message += ' ';
  message += context;
  return Fail(std::move(message), at);
}

bool Reader::FailEnd() {
  // After an earlier error pos_ stands at the end, so later calls land here too. The test keeps
  // them from marking a plain syntax error as truncated.
  if (!err_) truncated_ = true;
  return Fail("unexpected end of JSON input", text_.size());
}

Token Reader::Peek() {
  if (err_) return Token::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) return Token::kEnd;
  return TokenOf(text_[pos_]);
}

bool Reader::Enter() {
  // Counting before comparing lets exactly max_depth_ levels open. Open calls this before it moves
  // pos_, so the error carries the offset of the bracket that went too deep.
  if (++depth_ > max_depth_) return Fail("exceeded max depth", pos_);
  return true;
}

bool Reader::Open(Token kind) {
  if (Peek() != kind) return FailChar("looking for beginning of value", pos_);
  if (!Enter()) return false;
  ++pos_;
  // Inside a new container no value is complete yet, so the first member or element must not ask
  // for a comma.
  after_value_ = false;
  return true;
}

bool Reader::Close() {
  ++pos_;
  --depth_;
  // The closed container is itself a finished value of its parent, which now needs a comma or its
  // own closing bracket. The false result comes without an error; failed() tells the two apart.
  after_value_ = true;
  return false;
}

bool Reader::BeginObject() {
  return Open(Token::kObject);
}

// The caller must consume one whole value between two calls, since that is what sets after_value_
// again. A non-null `key` needs a non-null `scratch`, which is used when the key has escapes or
// invalid UTF-8.
bool Reader::NextMember(std::string_view* key, std::string* scratch) {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return FailEnd();
  char c = text_[pos_];
  // Tested before the comma, so "{}" and "{\"a\":1}" close here. After a comma the code below
  // insists on a quote, which is how "{\"a\":1,}" is refused.
  if (c == '}') return Close();
  if (after_value_) {
    if (c != ',') return FailChar("after object key:value pair", pos_);
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != '"') return FailChar("looking for beginning of object key string", pos_);
  if (!ScanString(key, scratch)) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != ':') return FailChar("after object key", pos_);
  ++pos_;
  after_value_ = false;
  return true;
}

bool Reader::BeginArray() {
  return Open(Token::kArray);
}

bool Reader::NextElement() {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return FailEnd();
  char c = text_[pos_];
  // Right after "[" or after an element; a comma never gets here, it demands a value below.
  if (c == ']') return Close();
  if (after_value_) {
    if (c != ',') return FailChar("after array element", pos_);
    ++pos_;
    SkipSpace();
    // Refused here, because after_value_ is about to be cleared and true would promise an element
    // that does not exist.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      return FailChar("looking for beginning of value", pos_);
    }
  }
  after_value_ = false;
  return true;
}

bool Reader::ReadString(std::string_view* out, std::string* scratch) {
  if (Peek() != Token::kString) return FailChar("looking for beginning of value", pos_);
  if (!ScanString(out, scratch)) return false;
  after_value_ = true;
  return true;
}

bool Reader::ReadString(std::string* out) {
  std::string_view view;
  std::string scratch;
  if (!ReadString(&view, &scratch)) return false;
  // When the view covers scratch, the decoded text can be moved instead of copied. Otherwise it
  // points into the input and has to be copied.
  if (view.data() == scratch.data() && view.size() == scratch.size()) {
    *out = std::move(scratch);
  } else {
    out->assign(view);
  }
  return true;
}

// Scans the string at pos_ (which holds the opening quote). With `out`, the decoded text is given:
// a view into the input when nothing had to change, else `scratch`.
bool Reader::ScanString(std::string_view* out, std::string* scratch) {
  const bool decode = out != nullptr;
  const size_t start = pos_ + 1;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text_.data());
  const size_t n = text_.size();
  size_t i = start;
  for (;;) {
    // Only a decoded string needs its UTF-8 checked; a skipped one keeps its bytes as they are.
    i = ScanPlain(p, i, n, decode);
    if (i >= n) return FailEnd();
    uint8_t c = p[i];
    if (c == '"') {
      if (decode) *out = text_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return FailChar("in string literal", i);
    DecodedRune r = DecodeRune(text_.substr(i));
    // Size 1 marks an invalid byte. A U+FFFD properly encoded in the input also decodes to
    // kRuneError, but with size 3, and stays part of the view.
    if (r.rune == kRuneError && r.size == 1) break;
    i += r.size;
  }
  if (i >= n) return FailEnd();
  // An escape or an invalid byte: decode the rest into scratch.
  if (!decode) {
    pos_ = i;
    return DecodeEscapes(nullptr);
  }
  // The part already scanned is known to be good and is copied as one block; DecodeEscapes appends
  // the rest. The resulting view lasts until `scratch` changes.
  scratch->assign(text_.substr(start, i - start));
  pos_ = i;
  if (!DecodeEscapes(scratch)) return false;
  *out = *scratch;
  return true;
}

// Continues a string at pos_ (inside the quotes), appending the decoded text to `out` (when
// given) up to and past the closing quote.
bool Reader::DecodeEscapes(std::string* out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text_.data());
  const size_t n = text_.size();
  size_t i = pos_;
  // Folds four hex digits into one number, most significant first: "0041" gives 0x41. It reports
  // its own error, at the digit that is wrong.
  auto read_hex4 = [&](size_t at, char32_t* value) {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= n) return FailEnd();
      int h = HexValue(static_cast<char>(p[at + k]));
      if (h < 0) return FailChar("in \\u hexadecimal character escape", at + k);
      v = v << 4 | static_cast<char32_t>(h);
    }
    *value = v;
    return true;
  };
  while (i < n) {
    uint8_t c = p[i];
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c < 0x20) return FailChar("in string literal", i);
    if (c == '\\') {
      if (i + 1 >= n) return FailEnd();
      char e = static_cast<char>(p[i + 1]);
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return FailChar("in string escape code", i + 1);
      }
      // Zero can stand for "not a simple escape" because none of the simple ones yields a NUL;
      // only 'u' gets past this point.
      if (simple) {
        if (out) out->push_back(simple);
        i += 2;
        continue;
      }
      char32_t r = 0;
      if (!read_hex4(i + 2, &r)) return false;
      i += 6;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate makes a pair only with a low surrogate escape right after it.
        char32_t low = 0;
        if (i + 1 < n && p[i] == '\\' && p[i + 1] == 'u') {
          if (!read_hex4(i + 2, &low)) return false;
          if (low >= 0xDC00 && low < 0xE000) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            r = kRuneError;
          }
        } else {
          r = kRuneError;
        }
      } else if (r >= 0xDC00 && r < 0xE000) {
        r = kRuneError;
      }
      if (out) AppendRune(*out, r);
      continue;
    }
    if (c < 0x80) {
      if (out) out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text_.substr(i));
    if (out) {
      // An invalid byte advances by one, so a run of them gives one U+FFFD per byte.
      if (r.rune == kRuneError && r.size == 1) {
        AppendRune(*out, kRuneError);
      } else {
        out->append(text_.substr(i, r.size));
      }
    }
    i += r.size;
  }
  return FailEnd();
}

bool Reader::ScanNumber(Number* out) {
  const size_t start = pos_;
  const size_t n = text_.size();
  size_t i = pos_;
  bool integer = true;
  if (i < n && text_[i] == '-') ++i;
  if (i >= n) return FailEnd();
  // A leading zero ends the integer part. In "01" the number is "0", and the stray 1 is reported
  // by whoever reads next, as a missing separator or as text after the value.
  if (text_[i] == '0') {
    ++i;
  } else if (IsDigit(text_[i])) {
    while (i < n && IsDigit(text_[i])) ++i;
  } else {
    return FailChar("in numeric literal", i);
  }
  if (i < n && text_[i] == '.') {
    integer = false;
    ++i;
    if (i >= n) return FailEnd();
    if (!IsDigit(text_[i])) return FailChar("after decimal point in numeric literal", i);
    while (i < n && IsDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return FailEnd();
    if (!IsDigit(text_[i])) return FailChar("in exponent of numeric literal", i);
    while (i < n && IsDigit(text_[i])) ++i;
  }
  pos_ = i;
  // The flag follows the spelling, not the value: "1e3" and "1.0" are whole numbers but not
  // integer literals.
  if (out) *out = Number{text_.substr(start, i - start), integer};
  return true;
}

bool Reader::ReadNumber(Number* out) {
  if (Peek() != Token::kNumber) return FailChar("looking for beginning of value", pos_);
  if (!ScanNumber(out)) return false;
  after_value_ = true;
  return true;
}

bool Reader::ScanLiteral(std::string_view word) {
  // Starts at 1 because Peek has already matched the first letter to choose the word. What follows
  // the word is left to the next call.
  for (size_t k = 1; k < word.size(); ++k) {
    size_t at = pos_ + k;
    if (at >= text_.size()) return FailEnd();
    if (text_[at] != word[k]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      return FailChar(context, at);
    }
  }
  pos_ += word.size();
  after_value_ = true;
  return true;
}

// `*out` is set before the rest of the word is checked, so it means something only when the call
// returns true.
bool Reader::ReadBool(bool* out) {
  Token t = Peek();
  if (t == Token::kTrue) {
    *out = true;
    return ScanLiteral("true");
  }
  if (t == Token::kFalse) {
    *out = false;
    return ScanLiteral("false");
  }
  return FailChar("looking for beginning of value", pos_);
}

bool Reader::ReadNull() {
  if (Peek() != Token::kNull) return FailChar("looking for beginning of value", pos_);
  return ScanLiteral("null");
}

// Nesting counts from the depth the reader is already at, so containers opened by the caller use
// up the same limit.
bool Reader::Skip(std::string_view* span) {
  SkipSpace();
  const size_t start = pos_;
  skip_stack_.clear();
  // One loop over the values of the walk; containers push their kind, so nesting costs no stack.
  for (;;) {
    switch (Peek()) {
      case Token::kObject:
      case Token::kArray: {
        char open = text_[pos_];
        if (!(open == '{' ? BeginObject() : BeginArray())) return false;
        skip_stack_.push_back(open);
        break;
      }
      case Token::kString:
        if (!ScanString(nullptr, nullptr)) return false;
        after_value_ = true;
        break;
      case Token::kNumber:
        if (!ReadNumber(nullptr)) return false;
        break;
      case Token::kTrue:
        ScanLiteral("true");
        break;
      case Token::kFalse:
        ScanLiteral("false");
        break;
      case Token::kNull:
        ScanLiteral("null");
        break;
      case Token::kEnd:
        return FailEnd();
      case Token::kInvalid:
        return FailChar("looking for beginning of value", pos_);
    }
    // The literal cases above drop their result, so this test is what stops the walk after a
    // misspelt word.
    if (err_) return false;
    // Close every container that ends here, then step to the next value.
    for (;;) {
      // For "[1,[2]]" the stack grows to two; after 2 the inner array closes and is popped, then
      // the outer one, and the empty stack ends the walk. A container just opened also comes
      // through here, so "[]" closes at once. pos_ is right behind the last byte, so the span has
      // no trailing white space.
      if (skip_stack_.empty()) {
        if (span) *span = text_.substr(start, pos_ - start);
        return true;
      }
      bool more = skip_stack_.back() == '{' ? NextMember(nullptr, nullptr) : NextElement();
      // NextMember and NextElement return false for a closing bracket and for an error alike;
      // popping is right only for the first.
      if (err_) return false;
      if (more) break;
      skip_stack_.pop_back();
    }
  }
}

bool Reader::ExpectEnd() {
  if (err_) return false;
  SkipSpace();
  if (pos_ < text_.size()) return FailChar("after top-level value", pos_);
  return true;
}

}  // namespace qev::base::json
