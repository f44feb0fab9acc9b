// Log levels: a small signed number, 1 (trace) to 5 (error); a line is written when its level is
// at least the logger's. Other numbers are valid levels without a name or tag.
//
// A Level is a plain value; copy it freely between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qev::vantik::log {

class Level {
 public:
  constexpr Level() = default;
  // Implicit, so that a level can be written as its number.
  constexpr Level(int8_t value) : value_(value) {}

  constexpr int8_t value() const { return value_; }
  friend constexpr auto operator<=>(Level, Level) = default;

  // "trace", "debug", "info", "warn", "error"; "Level(7)" for other numbers.
  std::string String() const;
  // The tag of a line: "[T]", "[D]", "[I]", "[W]", "[E]"; empty for other numbers.
  std::string_view LogPrefix() const;
  // The bytes of String(); never fails.
  std::string MarshalText() const;
  // Reads a level name in any mix of letter cases (the empty text is info). On failure
  // ("unrecognized level: \"verbose\"") the level keeps its value.
  base::Error UnmarshalText(std::string_view text);
  // Whether a line of level `other` passes a filter at this level.
  constexpr bool Enabled(Level other) const { return other >= *this; }

 private:
  int8_t value_ = 0;
};

inline constexpr Level kTraceLevel{1};
inline constexpr Level kDebugLevel{2};
inline constexpr Level kInfoLevel{3};
inline constexpr Level kWarnLevel{4};
inline constexpr Level kErrorLevel{5};

// The level that UnmarshalText reads from `text` with its error; info when it is not a level.
std::pair<Level, base::Error> ParseLevel(std::string_view text);

}  // namespace qev::vantik::log
