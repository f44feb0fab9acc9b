/*
 * Turns text into a URL through Boost.URL and derives the host name and request target from the
 * parts. The path is kept twice, decoded in path and as written for RequestURI.
 */
#include "base/url/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/addr.h"
#include "base/format.h"
#include "base/strings.h"

namespace qev::base::url {

struct ParseAccess {
  static void SetEncodedPath(URL& u, std::string p) { u.encoded_path_ = std::move(p); }
};

std::string URL::Hostname() const {
  HostPort hp = SplitHostPort(host);
  if (!hp.err) return hp.host;
  // Reached when the split into host and port fails: "[::1]" then loses its brackets, and other
  // text is returned whole.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URL::RequestURI() const {
  std::string out = encoded_path_.empty() ? "/" : encoded_path_;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

ParseResult Parse(std::string_view text) {
  for (unsigned char c : text) {
    // The unsigned type matters: as a signed char, a byte of 0x80 or more would be negative and
    // count as a control character.
    if (c < 0x20 || c == 0x7f) {
      return {{}, Errorf("parse %q: net/url: invalid control character in URL", text)};
    }
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return {{}, Errorf("parse %q: %s", text, parsed.error().message())};
  const boost::urls::url_view& v = *parsed;
  ParseResult out;
  URL& u = out.url;
  u.scheme = ToLowerASCII(std::string_view(v.scheme()));
  if (v.has_userinfo()) {
    u.user = Userinfo{v.user(), v.password(), v.has_password()};
  }
  u.host = std::string(v.encoded_host_and_port());
  u.path = v.path();
  ParseAccess::SetEncodedPath(u, std::string(v.encoded_path()));
  u.raw_query = std::string(v.encoded_query());
  u.fragment = v.fragment();
  return out;
}

}  // namespace qev::base::url
