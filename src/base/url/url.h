// URLs taken apart (RFC 3986, parsed by Boost.URL) in the shape the rest of the system uses:
// a lower-case scheme, the user information decoded, the host part as written.
//
// "socks5://u:p@proxy:1080" gives scheme "socks5", user "u" with password "p" and host
// "proxy:1080". A text that is not a URL or a relative reference fails with
// "parse <text quoted>: <reason>"; note that "proxy.corp:3128" is a URL whose scheme is
// "proxy.corp" and whose host is empty, while "127.0.0.1:3128" is no URL at all.
//
// Pure functions on values, safe from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::base::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

struct URL {
  std::string scheme;            // lower case; empty for a relative reference
  std::optional<Userinfo> user;  // decoded
  std::string host;              // host and port as written: "h:1080", "[::1]:80"
  std::string path;              // decoded
  std::string raw_query;         // as written, without "?"
  std::string fragment;          // decoded

  // The host without its port and brackets.
  std::string Hostname() const;
  // The path as written, with the query: what an HTTP request line carries ("/" when empty).
  std::string RequestURI() const;

 private:
  friend struct ParseAccess;
  std::string encoded_path_;
};

struct [[nodiscard]] ParseResult {
  URL url;
  Error err;
};

ParseResult Parse(std::string_view text);

}  // namespace qev::base::url
