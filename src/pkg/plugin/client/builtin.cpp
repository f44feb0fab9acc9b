/*
 * Fills the client plugin registry with one kind, virtual_net, behind a process-wide once flag.
 */
#include "pkg/plugin/client/builtin.h"

#include <mutex>

#include "pkg/plugin/client/virtual_net.h"

namespace qev::plugin::client {

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  std::call_once(once, [] { Register("virtual_net", NewVirtualNetPlugin); });
}

}  // namespace qev::plugin::client
