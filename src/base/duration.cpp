#include "base/duration.h"

#include <cstdint>

namespace qev::base {
namespace {

// Writes the fraction v / 10^prec (".12345") backwards before `w`, without trailing zeros and
// without the point when the fraction is zero. Returns the new start and v / 10^prec.
char* WriteFraction(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* WriteInt(char* w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest form is "-2562047h47m16.854775808s".
  char buf[32];
  char* end = buf + sizeof(buf);
  char* w = end;
  int64_t ns = d.count();
  bool negative = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative count exact.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    // Below a second the unit follows the size: 1.2ms, 15µs, 300ns.
    if (u == 0) return "0s";
    *--w = 's';
    int prec;
    if (u < kMicro) {
      prec = 0;
      *--w = 'n';
    } else if (u < kMilli) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = WriteFraction(w, u, prec);
    w = WriteInt(w, u);
  } else {
    *--w = 's';
    w = WriteFraction(w, u, 9);
    w = WriteInt(w, u % 60);  // u is now whole seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = WriteInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = WriteInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace qev::base
