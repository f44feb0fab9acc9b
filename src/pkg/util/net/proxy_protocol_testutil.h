// Test support for the PROXY header tests: addresses from text and a header that must build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "pkg/util/net/proxy_protocol.h"

namespace qev::util::net::testutil {

inline base::Addr Tcp(std::string_view hostport) {
  return base::Addr("tcp", *base::ParseIPPort(hostport));
}

inline base::Addr Udp(std::string_view hostport) {
  return base::Addr("udp", *base::ParseIPPort(hostport));
}

// The header for src and dst in version `v`; a failure to build it fails the test.
inline std::vector<uint8_t> Header(const base::Addr& src, const base::Addr& dst,
                                   std::string_view v) {
  std::vector<uint8_t> out;
  base::Error err = BuildProxyProtocolHeader(src, dst, v, &out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

}  // namespace qev::util::net::testutil
