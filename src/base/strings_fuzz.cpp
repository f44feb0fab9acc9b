// Checks the text helpers on arbitrary bytes: quoting always gives valid, printable output, and
// decoding, trimming and splitting keep their invariants.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace {

// Aborts rather than asserts, so a failed check still stops the fuzzer in builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted = Quote(text);
  Check(ValidUTF8(quoted));
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (std::string_view rest = quoted; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    // Also rules out raw line breaks and invalid bytes that decode to something unprintable.
    Check(IsPrint(r.rune));
    rest.remove_prefix(r.size);
  }

  size_t runes = 0;
  for (std::string_view rest = text; !rest.empty(); ++runes) {
    DecodedRune r = DecodeRune(rest);
    // A size of 0 would loop forever, and one past the end would read beyond the input.
    Check(r.size >= 1 && r.size <= rest.size());
    rest.remove_prefix(r.size);
  }
  Check(runes == RuneCount(text));

  std::string_view trimmed = TrimSpace(text);
  // Trimming twice must change nothing more.
  Check(TrimSpace(trimmed) == trimmed);
  Check(text.find(trimmed) != std::string_view::npos);

  if (size > 0) {
    // The first one to three bytes of the input, so the separator occurs at least once; it may cut
    // a rune in two. The size test above guards data[0].
    std::string_view sep = text.substr(0, std::min<size_t>(size, 1 + data[0] % 3));
    Check(Join(Split(text, sep), sep) == text);
  }
  // Invalid bytes must survive splitting by runes unchanged.
  Check(Join(Split(text, ""), "") == text);
  return 0;
}
