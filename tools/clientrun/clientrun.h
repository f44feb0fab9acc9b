// Test support: the tunnel client's options made from configuration text or a configuration file,
// the way the launcher makes them (load strictly, complete, filter, complete every proxy and
// visitor, validate with no unsafe feature allowed, hand the records to a configuration source
// inside an aggregator). For end-to-end tests, benchmarks and the qevc-run tool; not a product
// feature.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/service.h"

namespace qev::tools::clientrun {

struct [[nodiscard]] LoadResult {
  client::ServiceOptions options;
  std::vector<std::string> warnings;  // one line each
  base::Error err;
};

// From TOML text: no file path, no store.
LoadResult LoadServiceOptions(std::string_view toml);

// From the file at `path` in any form (TOML, YAML, JSON or the legacy INI form, with templates and
// includes): the path becomes `ConfigFilePath`, and when the settings name a `store.path` the
// run-time store of that file is attached to the aggregator (a store that cannot be loaded fails).
LoadResult LoadServiceOptionsFromFile(const std::string& path);

}  // namespace qev::tools::clientrun
