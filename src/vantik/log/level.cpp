/*
 * Maps levels to names and tags and back through tables indexed by value minus one, with parsing
 * that tries the text as given before a lower-case copy.
 */
#include "vantik/log/level.h"

#include "base/format.h"
#include "base/strings.h"

namespace qev::vantik::log {
namespace {

// Level n sits at index n - 1 in all three tables, so warn (4) is entry 3; Lookup's bound of 5
// relies on the same length and order.
constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kUpperNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view kTags[] = {"[T]", "[D]", "[I]", "[W]", "[E]"};

bool Named(Level level) {
  return level >= kTraceLevel && level <= kErrorLevel;
}

// The level whose name is exactly `text` (lower case or capitals); info for the empty text.
bool Lookup(std::string_view text, Level* out) {
  if (text.empty()) {
    *out = kInfoLevel;
    return true;
  }
  for (int i = 0; i < 5; i++) {
    if (text == kNames[i] || text == kUpperNames[i]) {
      *out = Level(static_cast<int8_t>(i + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Level::String() const {
  if (Named(*this)) return std::string(kNames[value_ - 1]);
  return "Level(" + std::to_string(value_) + ")";
}

std::string_view Level::LogPrefix() const {
  return Named(*this) ? kTags[value_ - 1] : std::string_view();
}

std::string Level::MarshalText() const {
  return String();
}

// "WARN" matches at once, "wArN" only after lowering. Lookup stores a level only on a match, so a
// failure leaves this one unchanged.
base::Error Level::UnmarshalText(std::string_view text) {
  if (Lookup(text, this)) return base::Error();
  if (Lookup(base::ToLowerASCII(text), this)) return base::Error();
  return base::Errorf("unrecognized level: %q", text);
}

std::pair<Level, base::Error> ParseLevel(std::string_view text) {
  Level level = kInfoLevel;
  base::Error err = level.UnmarshalText(text);
  return {level, err};
}

}  // namespace qev::vantik::log
