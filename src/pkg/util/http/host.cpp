/*
 * Brings a host text to one comparable spelling, taking off first the port and then a trailing
 * point.
 */
#include "pkg/util/http/host.h"

#include <algorithm>

#include "base/addr.h"
#include "base/strings.h"

namespace qev::util::http {

std::pair<std::string, base::Error> CanonicalHost(std::string_view text) {
  std::string host = base::ToLowerASCII(text);
  size_t colons = static_cast<size_t>(std::count(host.begin(), host.end(), ':'));
  // Several colons without a bracketed part followed by a colon mean a bare IPv6 address, so "::1"
  // is not split.
  bool has_port =
      colons == 1 || (colons > 1 && host.starts_with('[') && host.find("]:") != std::string::npos);
  if (has_port) {
    base::HostPort split = base::SplitHostPort(host);
    if (split.err) return {"", split.err};
    host = std::move(split.host);
  }
  // Done after the port is gone, so "example.com.:8080" loses its point as well.
  if (host.ends_with('.')) host.pop_back();
  return {host, {}};
}

}  // namespace qev::util::http
