// The operating system and processor this program was built for, by the names the relay server
// knows (and that texts for the user show).
#pragma once

#include <string_view>

namespace qev::base {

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

}  // namespace qev::base
