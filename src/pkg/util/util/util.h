// Small stateless helpers shared across the client: random identifiers, the authentication key
// of control messages, lists of numbers written as ranges, and a comparison of secrets whose
// running time does not depend on where they differ.
//
// Every function keeps no state and may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qev::util {

// The most numbers one ParseRangeNumbers call yields (every port number once).
inline constexpr size_t kMaxRangeNumbers = 65536;

// `length` random lower-case hexadecimal characters from the cryptographic random source; the
// empty text for a length of 0 or less. Fails only when the random source fails.
std::pair<std::string, base::Error> RandIDWithLen(int length);

// The 32 lower-case hexadecimal digits of MD5(token followed by the decimal timestamp).
std::string GetAuthKey(std::string_view token, int64_t timestamp);

// Numbers written as a comma-separated list of single numbers and inclusive ranges
// ("1000-1002, 2000" gives 1000 1001 1002 2000), in input order with duplicates kept. Fails with
// "range number is invalid" for a descending range or a piece with two "-", with
// "range number is invalid, <reason>" for a part that is not a decimal integer, and refuses
// inputs that would yield more than kMaxRangeNumbers numbers. On failure the numbers gathered
// before it are returned beside the error.
std::pair<std::vector<int64_t>, base::Error> ParseRangeNumbers(std::string_view text);

// Whether a and b are equal; when their lengths match, every byte is compared whatever the
// outcome, so the time taken does not show where they differ.
bool ConstantTimeEqString(std::string_view a, std::string_view b);

}  // namespace qev::util
