// Test support: the tunnel client's options made from configuration text, the way the launcher
// makes them (load strictly as TOML, complete, filter, complete every proxy and visitor,
// validate with no unsafe feature allowed, hand the records to a configuration source inside an
// aggregator). For end-to-end tests, benchmarks and the qevc-run tool; not a product feature.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/service.h"

namespace qev::tools::clientrun {

struct LoadResult {
  client::ServiceOptions options;
  std::vector<std::string> warnings;  // one line each
  base::Error err;
};

LoadResult LoadServiceOptions(std::string_view toml);

}  // namespace qev::tools::clientrun
