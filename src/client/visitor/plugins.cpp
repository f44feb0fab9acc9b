#include "client/visitor/plugins.h"

#include <mutex>

namespace qev::client::visitor {

void RegisterPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One call per visitor plugin kind, each from the kind's own package.
  });
}

}  // namespace qev::client::visitor
