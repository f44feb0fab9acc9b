#include "platform/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include "base/crypto/testutil.h"

namespace qev::platform::proxyproto {
namespace {

using base::crypto::testutil::FromHex;

base::IPPort Ep(std::string_view ip, int port) {
  return {*base::ParseIP(ip), port, ""};
}

TEST(Format, Headers) {
  const struct {
    const char* name;
    Header h;
    std::string want;  // text for version 1, hex for version 2
  } cases[] = {
      {"v1 tcp4",
       {1, Command::kProxy, Transport::kTCPv4, Ep("192.0.2.1", 5000), Ep("127.0.0.1", 80)},
       "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\n"},
      {"v1 tcp6 mapped",
       {1, Command::kProxy, Transport::kTCPv6, Ep("192.0.2.1", 1), Ep("2001:db8::1", 2)},
       "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::1 1 2\r\n"},
      {"v1 udp",
       {1, Command::kProxy, Transport::kUDPv4, Ep("192.0.2.1", 1), Ep("192.0.2.2", 2)},
       "PROXY UNKNOWN\r\n"},
      {"v2 udp4",
       {2, Command::kProxy, Transport::kUDPv4, Ep("192.0.2.1", 53), Ep("127.0.0.1", 5353)},
       "0D0A0D0A000D0A515549540A 21 12 000C C0000201 7F000001 0035 14E9"},
      {"v2 tcp6",
       {2, Command::kProxy, Transport::kTCPv6, Ep("2001:db8::1", 443), Ep("192.0.2.2", 8080)},
       "0D0A0D0A000D0A515549540A 21 21 0024 20010DB8000000000000000000000001 "
       "00000000000000000000FFFFC0000202 01BB 1F90"},
      {"v2 unspec local",
       {2, Command::kLocal, Transport::kUnspec, {}, {}},
       "0D0A0D0A000D0A515549540A 20 00 0000"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_FALSE(Format(c.h, &out)) << c.name;
    if (c.h.version == 1) {
      EXPECT_EQ(base::AsString(out), c.want) << c.name;
    } else {
      EXPECT_EQ(out, FromHex(c.want)) << c.name;
    }
  }
}

TEST(Format, Sizes) {
  std::vector<uint8_t> out;
  ASSERT_FALSE(
      Format({2, Command::kProxy, Transport::kUDPv4, Ep("1.2.3.4", 1), Ep("1.2.3.4", 2)}, &out));
  EXPECT_EQ(out.size(), 28u);
  ASSERT_FALSE(Format({2, Command::kProxy, Transport::kUDPv6, Ep("::1", 1), Ep("::2", 2)}, &out));
  EXPECT_EQ(out.size(), 52u);
  ASSERT_FALSE(Format({1, Command::kProxy, Transport::kUDPv6, Ep("::1", 1), Ep("::2", 2)}, &out));
  EXPECT_EQ(out.size(), 15u);
}

TEST(Format, AddressesThatDoNotFit) {
  const base::IPPort none;
  const Header cases[] = {
      {2, Command::kProxy, Transport::kTCPv4, Ep("::1", 1), Ep("1.2.3.4", 2)},
      {1, Command::kProxy, Transport::kTCPv4, none, Ep("1.2.3.4", 2)},
      {2, Command::kProxy, Transport::kUDPv4, Ep("1.2.3.4", 70000), Ep("1.2.3.4", 2)},
      {3, Command::kProxy, Transport::kUnspec, none, none},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(Format(cases[i], &out)) << "case " << i;
  }
}

}  // namespace
}  // namespace qev::platform::proxyproto
