#include "client/visitor/plugins.h"

#include <mutex>

#include "pkg/plugin/visitor/virtual_net.h"

namespace qev::client::visitor {

void RegisterPlugins() {
  static std::once_flag once;
  // One call per visitor plugin kind, each from the kind's own package.
  std::call_once(once, [] { plugin::visitor::RegisterVirtualNetPlugin(); });
}

}  // namespace qev::client::visitor
