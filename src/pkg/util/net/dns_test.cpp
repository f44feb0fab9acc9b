/*
 * Checks by table how a server text gains port 53 and IPv6 brackets, without installing a
 * resolver; a text with its own port must come back unchanged.
 */
#include "pkg/util/net/dns.h"

#include <gtest/gtest.h>

namespace qev::util::net {
namespace {

TEST(SetDefaultDNSAddress, ServerAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},        {"2001:db8::53", "[2001:db8::53]:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"}, {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"dns.example", "dns.example:53"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(dnsServerAddress(in), want) << in;
}

}  // namespace
}  // namespace qev::util::net
