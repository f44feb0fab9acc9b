// Arbitrary bytes into the reader: records (lenient and strict), the generic tree and raw values.
// Besides no crash, leak or deep recursion: a tree that parses writes out, and what it writes
// parses back to the same tree; a record that reads and writes reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/test_records.h"
#include "base/json/value.h"

using namespace qev::base::json;
using qev::base::Error;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Value tree;
  if (!ParseValue(text, &tree)) {
    std::string out;
    if (Marshal(tree, &out)) std::abort();
    Value again;
    if (ParseValue(out, &again) || !(again == tree)) std::abort();
    tree.SortKeys();
  }

  for (bool strict : {false, true}) {
    test::Shapes shapes;
    Error err = UnmarshalWithOptions(text, &shapes, {.strict = strict});
    std::string out;
    if (!err && !Marshal(shapes, &out)) {
      test::Shapes again;
      if (Unmarshal(out, &again)) std::abort();
    }
    test::Login login;
    (void)UnmarshalWithOptions(text, &login, {.strict = strict});
  }
  return 0;
}
