// The build settings, passed by CMake as compile definitions of this module only.
#include <cstdlib>

#include "internal/launcher/settings.h"

#if !defined(QEV_APP_TOKEN_ENCODED) || !defined(QEV_APP_TOKEN_KEY) || \
    !defined(QEV_DEFAULT_API_BASE) || !defined(QEV_LOCAL_API_BASE) || \
    !defined(QEV_WEBSITE_NEW_TUNNEL_URL) || !defined(QEV_DEFAULT_TLS_SERVER_NAME)
#error "the launcher's build settings are missing (see src/internal/launcher/CMakeLists.txt)"
#endif

namespace qev::launcher {
namespace {

// The bytes of a hexadecimal text; a malformed text gives no key, so the token decodes empty
// and the program refuses to start.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  if (hex.size() % 2 != 0) return {};
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return {};
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace

const BuildSettings& DefaultBuildSettings() {
  static const BuildSettings* settings = new BuildSettings{
      QEV_APP_TOKEN_ENCODED, FromHex(QEV_APP_TOKEN_KEY), QEV_DEFAULT_API_BASE,
      QEV_LOCAL_API_BASE,    QEV_WEBSITE_NEW_TUNNEL_URL, QEV_DEFAULT_TLS_SERVER_NAME,
  };
  return *settings;
}

}  // namespace qev::launcher
