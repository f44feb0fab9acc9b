// Host names compared the way HTTP servers compare them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qev::util::http {

// The canonical form of a host text (a Host header, a TLS server name): lower case, the port
// removed (a bracketed address loses its brackets), one trailing point removed. "Example.COM:443"
// gives "example.com", "[::1]:443" gives "::1"; "::1" and "[::1]" stay as they are (no port).
// A text that carries a port but does not split into host and port gives the split's error and
// an empty text. Pure.
std::pair<std::string, base::Error> CanonicalHost(std::string_view host);

}  // namespace qev::util::http
