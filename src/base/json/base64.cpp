/*
 * Converts between bytes and padded Base64 text, with one alphabet string behind both directions:
 * encoding indexes it, and decoding looks up its inverse, a table built at compile time. Both work
 * on groups of 24 bits, seen as three bytes or four 6-bit digits, and handle a shorter last group
 * separately.
 */
#include "base/json/base64.h"

namespace qev::base::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    // Bytes outside the alphabet keep -1, since 0 is a real digit, that of 'A'.
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

Error Corrupt(size_t offset) {
  return NewError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

void AppendBase64(std::string& out, std::span<const uint8_t> data) {
  const size_t n = data.size();
  // Adding 2 before the division rounds up to whole groups: 4 bytes make 2 groups, so 8
  // characters.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    // The 8 bits fill one digit and the top of a second, whose low four bits are zero: 0x4D gives
    // "TQ==".
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

Error DecodeBase64(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int count = 0;     // sextets in the current quantum
  size_t start = 0;  // offset where the current quantum began
  size_t i = 0;
  const size_t n = text.size();
  for (; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == '=') break;
    int8_t v = kDecode.value[c];
    if (v < 0) return Corrupt(i);
    // Text that stops inside a quantum is reported at the quantum's first digit: "TWFuTQ" fails at
    // byte 4, not at its end.
    if (count == 0) start = i;
    quantum = quantum << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out->push_back(static_cast<uint8_t>(quantum >> 16));
      out->push_back(static_cast<uint8_t>(quantum >> 8));
      out->push_back(static_cast<uint8_t>(quantum));
      quantum = 0;
      count = 0;
    }
  }
  if (i == n) {
    // No padding: the text must end on a whole quantum.
    if (count != 0) return Corrupt(start);
    return {};
  }
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  if (count < 2) return Corrupt(i);
  // `count` is 2 or 3 here, so two pads or one are due.
  int pads = 4 - count;
  for (; i < n && pads > 0; ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (c != '=') return Corrupt(i);
    --pads;
  }
  if (pads > 0) return Corrupt(n);
  for (; i < n; ++i) {
    if (text[i] != '\n' && text[i] != '\r') return Corrupt(i);
  }
  // Two digits hold 12 bits, of which the upper 8 are data; three hold 18, of which the upper 16
  // are. For "TQ==" the quantum is 0x4D0, and the shift by 4 gives 0x4D.
  if (count == 2) {
    out->push_back(static_cast<uint8_t>(quantum >> 4));
  } else {
    out->push_back(static_cast<uint8_t>(quantum >> 10));
    out->push_back(static_cast<uint8_t>(quantum >> 2));
  }
  return {};
}

}  // namespace qev::base::json
