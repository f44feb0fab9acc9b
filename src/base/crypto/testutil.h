// Test helpers shared by the tests of the crypto module and of the protected streams.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qev::base::crypto::testutil {

// The bytes of a hexadecimal text (blanks allowed between digit pairs).
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex.at(i + 1))));
    i += 2;
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Bytes i * mul + add (mod 256), for i in [0, n): a deterministic, non-repeating-looking fill.
inline std::vector<uint8_t> Pattern(size_t n, unsigned mul = 7, unsigned add = 3) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * mul + add);
  return out;
}

}  // namespace qev::base::crypto::testutil
