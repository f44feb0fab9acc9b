/*
 * Feeds hand-built socket addresses of three kinds to InterfaceIP and checks the text of the
 * resulting IPs, or that there is none.
 */
#include "pkg/nathole/local_ips.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qev::nathole::internal {
namespace {

TEST(InterfaceIPTest, ReadsIPv4AndIPv6AndSkipsOtherFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Written byte by byte in network order, so the expected text is the same on hosts of either
  // byte order.
  const uint8_t v4_bytes[] = {192, 168, 7, 21};
  std::memcpy(&v4.sin_addr, v4_bytes, 4);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  const uint8_t v6_bytes[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  std::memcpy(&v6.sin6_addr, v6_bytes, 16);
  // sockaddr_storage is large enough for every family, and AF_UNSPEC is neither of the two that
  // are converted.
  sockaddr_storage other{};
  other.ss_family = AF_UNSPEC;

  std::optional<base::IP> ip = InterfaceIP(reinterpret_cast<const sockaddr*>(&v4));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "192.168.7.21");
  ip = InterfaceIP(reinterpret_cast<const sockaddr*>(&v6));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "fe80::211:22ff:fe33:4455");
  EXPECT_FALSE(InterfaceIP(reinterpret_cast<const sockaddr*>(&other)));
}

}  // namespace
}  // namespace qev::nathole::internal
