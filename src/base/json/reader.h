// A pull tokenizer over JSON text (RFC 8259).
//
// The reader walks a text that the caller owns and keeps alive, one value at a time, without
// building a tree: the record binder reads straight from it. It gives
//   - the exact bytes of any value (`Skip`), for values kept raw;
//   - number literals as written, with integer literals (no fraction, no exponent) told apart;
//   - strings decoded, with escapes and surrogate pairs resolved and every invalid UTF-8 byte or
//     lone surrogate replaced by U+FFFD; a string without escapes is given as a view into the text.
// Errors are `SyntaxError`s with the byte offset of the problem. The first error sticks: every
// later call fails at once and `error()` keeps the first one. Objects and arrays nested deeper
// than `max_depth` are an error ("exceeded max depth"); `Skip` uses no recursion, so skipping
// hostile input costs no stack.
//
// Objects and arrays:
//   if (!r.BeginObject()) ...;
//   while (r.NextMember(&key, &scratch)) { ...read or Skip exactly one value... }
//   if (r.failed()) ...;
// and the same with BeginArray / NextElement. A Reader is used by one thread at a time.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qev::base::json {

inline constexpr int kDefaultMaxDepth = 1000;

// The kind of the next value, judged by its first byte.
enum class Token : uint8_t {
  kEnd,
  kObject,
  kArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kInvalid
};

// A number literal as written.
struct Number {
  std::string_view text;
  bool is_integer = false;  // no fraction and no exponent
};

// The value of a number literal as a double: false when it is too large for one; a literal too
// small for one reads as zero.
bool ParseFloat(std::string_view literal, double* out);

// The value of an integer literal (no fraction, no exponent) of type I: false when the literal is
// not one or does not fit.
template <class I>
bool ParseInteger(std::string_view literal, I* out) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

class Reader {
 public:
  // `text` must outlive the reader and every view it hands out.
  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth)
      : text_(text), max_depth_(max_depth) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and tells the kind of the next value; kEnd at the end of the text. Consumes
  // nothing else.
  Token Peek();

  bool BeginObject();
  // Reads the separator, the next member's key and its colon; false at the closing brace (which
  // it consumes) or on an error. The key is a view into the text or into `scratch`; with a null
  // `key` it is only checked.
  bool NextMember(std::string_view* key, std::string* scratch);
  bool BeginArray();
  // Reads the separator before the next element; false at the closing bracket or on an error.
  bool NextElement();

  bool ReadString(std::string_view* out, std::string* scratch);
  bool ReadString(std::string* out);
  bool ReadNumber(Number* out);
  bool ReadBool(bool* out);
  bool ReadNull();
  // Consumes one whole value, checking its syntax, and gives its exact bytes.
  bool Skip(std::string_view* span = nullptr);

  // True when only white space is left; otherwise fails with "after top-level value".
  bool ExpectEnd();

  bool failed() const { return static_cast<bool>(err_); }
  // Whether the error is that the text ended inside a value.
  bool truncated() const { return truncated_; }
  const Error& error() const { return err_; }
  // The offset of the next byte to read.
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  void SkipSpace();
  bool Fail(std::string message, size_t at);
  bool FailChar(std::string_view context, size_t at);
  bool FailEnd();
  bool Enter();
  // Consumes the opening bracket of a container of the given kind.
  bool Open(Token kind);
  // Consumes a closing bracket; returns false, which ends the caller's walk of the container.
  bool Close();
  bool ScanString(std::string_view* out, std::string* scratch);
  bool DecodeEscapes(std::string* out);
  bool ScanNumber(Number* out);
  bool ScanLiteral(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
  int max_depth_;
  int depth_ = 0;
  // Whether a value was just completed in the innermost container (a separator must follow).
  bool after_value_ = false;
  bool truncated_ = false;
  Error err_;
  // Container kinds of Skip's own walk: '{' or '['.
  std::vector<char> skip_stack_;
};

}  // namespace qev::base::json
