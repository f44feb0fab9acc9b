// What the tunnel client tells the relay server about itself in every `Login`.
#pragma once

#include <string_view>

#include "base/build.h"

namespace qev::client {

// The protocol version of this client.
inline constexpr std::string_view kVersion = "0.71.1";

// The operating system and processor of the build, by the names the relay server knows.
inline constexpr std::string_view kBuildOS = base::kBuildOS;
inline constexpr std::string_view kBuildArch = base::kBuildArch;

}  // namespace qev::client
