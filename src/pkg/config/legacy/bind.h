// Laying an INI section onto a record leniently (internal to the legacy form): each binding names
// a key and a member; a value that does not read as the member's type leaves the member as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ini/ini.h"

namespace qev::config::legacy::internal {

// Decimal, with an optional sign; false when `text` is not one in range.
bool ParseInt(std::string_view text, int64_t* out);
// The boolean spellings of legacy.h; false when `text` is none of them.
bool ParseBool(std::string_view text, bool* out);
// Comma-separated elements, each trimmed; "\," keeps a comma. Empty text: no element.
std::vector<std::string> ParseList(std::string_view text);

template <class T>
class Bindings {
 public:
  using Member =
      std::variant<std::string T::*, int64_t T::*, bool T::*, std::vector<std::string> T::*>;
  struct Binding {
    std::string_view key;
    Member member;
  };

  Bindings(std::initializer_list<Binding> bindings) : bindings_(bindings) {}

  void Apply(const platform::ini::Section& section, T* record) const {
    for (const Binding& b : bindings_) {
      const std::string* value = section.Find(b.key);
      if (value == nullptr) continue;
      if (auto* m = std::get_if<std::string T::*>(&b.member)) {
        record->** m = *value;
      } else if (auto* m = std::get_if<int64_t T::*>(&b.member)) {
        ParseInt(*value, &(record->**m));
      } else if (auto* m = std::get_if<bool T::*>(&b.member)) {
        ParseBool(*value, &(record->**m));
      } else if (auto* m = std::get_if<std::vector<std::string> T::*>(&b.member)) {
        record->** m = ParseList(*value);
      }
    }
  }

 private:
  std::vector<Binding> bindings_;
};

}  // namespace qev::config::legacy::internal
