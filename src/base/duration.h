// Durations: signed nanosecond counts, printed in compact unit form.
#pragma once

#include <chrono>
#include <string>

namespace qev::base {

using Duration = std::chrono::nanoseconds;

// The compact unit form of a duration: "0s", "1.5s", "1m0s", "200ms", "1h2m3s", "1µs", "-2s".
std::string FormatDuration(Duration d);

}  // namespace qev::base
