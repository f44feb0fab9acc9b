// Test support for the servers built on this module (the plugins, the admin and metrics
// servers): request heads that every one of them must answer alike. For tests only.
#pragma once

#include <string>
#include <vector>

namespace qev::platform::http::testing {

// Request heads by size: `fields` go after the request line and Host, and `status` is the answer
// (0: the request is served as usual). A field's name or value of 64 KiB is more than the HTTP
// parser stores; 17 fields of 62 KiB are more than the 1 MiB a head may hold.
struct HeadSize {
  const char* name;
  std::string fields;
  int status;
};
inline std::vector<HeadSize> HeadSizes() {
  std::string many;
  for (int i = 0; i < 17; ++i) {
    many += "X-Part-" + std::to_string(i) + ": " + std::string(62 * 1024, 'p') + "\r\n";
  }
  return {
      {"a value of 10 KiB", "X-Long: " + std::string(10 * 1024, 'v') + "\r\n", 0},
      {"a value of 64 KiB", "X-Long: " + std::string(64 * 1024, 'v') + "\r\n", 431},
      {"a name of 64 KiB", std::string(64 * 1024, 'n') + ": v\r\n", 431},
      {"a cookie of 100 KiB", "Cookie: a=" + std::string(100 * 1024, 'c') + "\r\n", 431},
      {"an authorization of 70 KiB", "Authorization: Basic " + std::string(70 * 1024, 'Q') + "\r\n",
       431},
      {"fields of 1 MiB together", many, 431},
  };
}

// Requests whose framing or Host HTTP/1.1 refuses, with the answer each earns; each is followed
// on its connection by a second request, and neither may reach a handler (or what it serves).
// `target` is the request target and `host` a valid Host for it.
struct RefusedShape {
  const char* name;
  std::string wire;
  int status;
};
inline std::vector<RefusedShape> RefusedShapes(const std::string& target, const std::string& host) {
  auto req = [&](std::string fields, std::string body) {
    return "POST " + target + " HTTP/1.1\r\n" + fields + "\r\n" + body + "GET " + target +
           " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  std::string h = "Host: " + host + "\r\n";
  return {
      {"unknown coding beside a length",
       req(h + "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "abc"), 400},
      {"chunked beside a length",
       req(h + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
      {"unknown coding", req(h + "Transfer-Encoding: gzip\r\n", "abc"), 501},
      {"chunked, then another", req(h + "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 501},
      {"two Host fields", req(h + h + "Content-Length: 0\r\n", ""), 400},
      {"a Host with a blank", req("Host: a b\r\nContent-Length: 0\r\n", ""), 400},
      {"a Host with user information", req("Host: u@" + host + "\r\nContent-Length: 0\r\n", ""),
       400},
  };
}

}  // namespace qev::platform::http::testing
