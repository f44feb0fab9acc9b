#include "pkg/util/util/util.h"

#include <limits>

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/strings.h"

namespace qev::util {
namespace {

const base::Error kErrRangeInvalid = base::NewError("range number is invalid");

base::Error RangeNumberError(std::string_view reason) {
  return base::NewError("range number is invalid, " + std::string(reason));
}

std::string NumberError(std::string_view input, std::string_view reason) {
  return "strconv.ParseInt: parsing " + base::Quote(input) + ": " + std::string(reason);
}

// Reads a signed decimal 64-bit integer with an optional leading "+" or "-". The failure texts
// name the input and the reason ("invalid syntax", "value out of range"); digits are checked
// from the left, so a value that overflows before a bad character counts as out of range.
std::pair<int64_t, base::Error> ParseInt64(std::string_view input) {
  std::string_view digits = input;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return {0, RangeNumberError(NumberError(input, "invalid syntax"))};
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return {0, RangeNumberError(NumberError(input, "invalid syntax"))};
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (kMax - d) / 10) {
      return {0, RangeNumberError(NumberError(input, "value out of range"))};
    }
    n = n * 10 + d;
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if ((!negative && n >= kCutoff) || (negative && n > kCutoff)) {
    return {0, RangeNumberError(NumberError(input, "value out of range"))};
  }
  // Two's complement: the negation of n in unsigned arithmetic is the negative value.
  return {static_cast<int64_t>(negative ? uint64_t{0} - n : n), base::Error()};
}

std::pair<int64_t, base::Error> ParsePart(std::string_view part) {
  return ParseInt64(base::TrimSpace(part));
}

// Appends low..high (low <= high) unless that would pass kMaxRangeNumbers. The count is taken
// in unsigned arithmetic, where high - low cannot overflow, and the loop runs over offsets, so
// a range ending at the largest int64 ends too.
base::Error AppendRange(std::vector<int64_t>& out, int64_t low, int64_t high) {
  uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  if (out.size() >= kMaxRangeNumbers || span >= kMaxRangeNumbers - out.size()) {
    return RangeNumberError("too many numbers (at most " + std::to_string(kMaxRangeNumbers) + ")");
  }
  for (uint64_t i = 0; i <= span; i++) {
    out.push_back(static_cast<int64_t>(static_cast<uint64_t>(low) + i));
  }
  return base::Error();
}

}  // namespace

std::pair<std::string, base::Error> RandIDWithLen(int length) {
  if (length <= 0) {
    return {"", base::Error()};
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(length) / 2 + 1);
  if (base::Error err = base::crypto::RandomBytes(bytes)) {
    return {"", err};
  }
  std::string id = base::crypto::HexEncode(bytes);
  id.resize(static_cast<size_t>(length));
  return {std::move(id), base::Error()};
}

std::string GetAuthKey(std::string_view token, int64_t timestamp) {
  std::string data(token);
  data += std::to_string(timestamp);
  return base::crypto::MD5Hex(data);
}

std::pair<std::vector<int64_t>, base::Error> ParseRangeNumbers(std::string_view text) {
  std::vector<int64_t> numbers;
  for (std::string_view piece : base::Split(base::TrimSpace(text), ",")) {
    std::vector<std::string> parts = base::Split(piece, "-");
    if (parts.size() == 1) {
      auto [n, err] = ParsePart(parts[0]);
      if (!err) err = AppendRange(numbers, n, n);
      if (err) return {std::move(numbers), err};
    } else if (parts.size() == 2) {
      auto [low, low_err] = ParsePart(parts[0]);
      if (low_err) return {std::move(numbers), low_err};
      auto [high, high_err] = ParsePart(parts[1]);
      if (high_err) return {std::move(numbers), high_err};
      if (high < low) return {std::move(numbers), kErrRangeInvalid};
      if (base::Error err = AppendRange(numbers, low, high)) return {std::move(numbers), err};
    } else {
      return {std::move(numbers), kErrRangeInvalid};
    }
  }
  return {std::move(numbers), base::Error()};
}

bool ConstantTimeEqString(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff = diff | static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace qev::util
