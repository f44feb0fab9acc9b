// One HTTP GET to a local service for the "http" health check, through libcurl.
//
// The request goes straight to the address in the URL: no proxy from the environment is ever
// used, only plain "http" is allowed, and redirects are not followed (an answer of 3xx is the
// answer). The context bounds the whole request, connect and body included: its end cuts the
// request short within a few tens of milliseconds. The body is read to its end and dropped.
//
// Safe from any number of tasks at once; each call uses its own handles.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qev::client::health {

// Request headers in order; a "Host" header sets the request's host.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct [[nodiscard]] GetResult {
  int status = 0;
  base::Error err;  // "Get \"<url>\": <reason>" when no answer was read
};

GetResult HTTPGet(const base::Context& ctx, const std::string& url, const HeaderList& header);

}  // namespace qev::client::health
