// Reads arbitrary texts as number ranges: the reader must not crash, overflow or run away, and
// never yields more numbers than its bound, whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/util/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [numbers, err] = qev::util::ParseRangeNumbers(text);
  if (numbers.size() > qev::util::kMaxRangeNumbers) std::abort();
  (void)err;
  return 0;
}
