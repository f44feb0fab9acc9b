// The default browser on POSIX desktops: xdg-open, started without a shell and reaped.
#include "base/format.h"
#include "platform/console/console.h"
#include "platform/console/spawn.h"

namespace qev::platform::console {

base::Error OpenExternalURL(const std::string& url) {
  if (base::Error err = StartDetached({"xdg-open", url})) {
    return base::Errorf("cannot open browser: %w", err);
  }
  return {};
}

}  // namespace qev::platform::console
