// Points in time. `Time{}` (the zero value) means "no time", for example no deadline.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace qev::base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The current wall-clock time.
inline Time Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

inline bool IsZero(Time t) {
  return t == Time{};
}
inline int64_t UnixNano(Time t) {
  return t.time_since_epoch().count();
}
inline Time FromUnixNano(int64_t ns) {
  return Time(Duration(ns));
}

}  // namespace qev::base
