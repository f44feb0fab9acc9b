// Reads arbitrary texts as INI files: the reader must not crash, and what it read must be found
// again by name: every section, and every key of it with its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qev::platform::ini::ParseResult r = qev::platform::ini::Parse(text);
  if (r.err) return 0;
  for (const auto& section : r.file.Sections()) {
    if (r.file.Find(section->Name()) != section.get()) std::abort();
    for (const auto& [key, value] : section->Keys()) {
      const std::string* found = section->Find(key);
      if (found == nullptr || *found != value || key.empty()) std::abort();
    }
  }
  return 0;
}
