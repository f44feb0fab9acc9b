// Runs arbitrary formats over a fixed set of arguments of every kind: the interpreter must not
// crash, overrun or leak whatever the directives, flags, widths and precisions.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev::base;
  // Formats of the program are short; longer inputs only slow the search down.
  if (size > 256) return 0;
  std::string_view format(reinterpret_cast<const char*>(data), size);
  static const Error kErr = NewError("boom");
  std::vector<int> ints{1, -2};
  std::vector<uint8_t> bytes{0, 0xff};
  std::map<std::string, double> map{{"k", 1.5}};
  std::string text = Sprintf(format, 42, "t\xff", -1.5e300, kErr, Error(), true,
                             std::chrono::milliseconds(1500), ints, bytes, map, uint64_t{7}, 3);
  Error err = Errorf(format, kErr, 5, kErr);
  (void)text;
  (void)err;
  return 0;
}
