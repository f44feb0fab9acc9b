/*
 * Failure paths of the registry: a repeated name prints to stderr and aborts, an unknown type
 * becomes an error value.
 */
#include "pkg/plugin/registry.h"

#include <stdio.h>
#include <stdlib.h>

#include "base/format.h"

namespace qev::plugin {

void DieRegisteredTwice(std::string_view name) {
  fprintf(stderr, "%s\n", base::Sprintf("plugin [%s] is already registered", name).c_str());
  abort();
}

base::Error NotRegistered(std::string_view type) {
  return base::Errorf("plugin [%s] is not registered", type);
}

}  // namespace qev::plugin
