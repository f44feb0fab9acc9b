// What the tunnel client tells the relay server about itself in every `Login`.
#pragma once

#include <string_view>

namespace qev::client {

// The protocol version of this client.
inline constexpr std::string_view kVersion = "0.71.1";

// The operating system and processor of the build, by the names the relay server knows.
#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#else
#error "unsupported processor"
#endif

}  // namespace qev::client
