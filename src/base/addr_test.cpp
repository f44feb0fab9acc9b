/*
 * Checks the address helpers mostly through tables of input and expected result, run in a loop
 * that names the failing input. Rows for accepted text pin the exact printed form, and rows for
 * refused text pin the error or just the refusal. Single checks after the loops cover what a table
 * row can't express, such as the error's type or an empty address.
 */
#include "base/addr.h"

#include <gtest/gtest.h>

namespace qev::base {
namespace {

// Each row gives the host and port expected, or the full error text; on an error both host and
// port have to come back empty.
TEST(Addr, SplitHostPort) {
  struct Case {
    std::string_view in, host, port, err;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {"192.0.2.1:53", "192.0.2.1", "53", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:7", "fe80::1%eth0", "7", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"[]:1", "", "1", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:[80", "", "", "address [a]:[80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    HostPort hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.err.Text(), c.err) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    if (c.err.empty()) {
      // Joining gives the input back except for "[]:1": its host is empty, so the brackets are
      // lost and the result is ":1", the input without its first two characters.
      EXPECT_EQ(JoinHostPort(hp.host, hp.port),
                c.in[0] == '[' && c.host.empty() ? std::string(c.in.substr(2)) : std::string(c.in))
          << "join undoes split";
    }
  }
  // The table compares only texts; this checks that callers can get at the AddrError itself.
  EXPECT_NE(As<AddrError>(SplitHostPort("x").err), nullptr);
}

// Parses each text and prints it again, so the output column also fixes the normal form: lower
// case, no leading zeros, and dotted decimal for a mapped address.
TEST(Addr, ParseAndPrintIP) {
  struct Case {
    std::string_view in;
    size_t len;            // 0 = rejected
    std::string_view out;  // String() of the result
  };
  const Case cases[] = {
      {"192.0.2.1", 4, "192.0.2.1"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"fe80::1", 16, "fe80::1"},
      {"2001:DB8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:2:0:0:0:3", 16, "1:0:0:2::3"},                 // the longer run wins
      {"::ffff:192.0.2.1", 16, "192.0.2.1"},
      {"64:ff9b::192.0.2.1", 16, "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7:8", 16, "1:2:3:4:5:6:7:8"},
      {"", 0, ""},
      {"1.2.3", 0, ""},
      {"1.2.3.4.5", 0, ""},
      {"256.1.1.1", 0, ""},
      {"01.2.3.4", 0, ""},
      {"1.2.3.4 ", 0, ""},
      {":::", 0, ""},
      {"1::2::3", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {"1:2:3:4:5:6:7:8::", 0, ""},
      {"12345::", 0, ""},
      {"1:", 0, ""},
      {":1", 0, ""},
      {"::1.2.3", 0, ""},
      {"fe80::1%eth0", 0, ""},
  };
  for (const Case& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.len == 0) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    // Has to stop the test here, since the lines below dereference ip.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->size(), c.len) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(IP().String(), "<nil>");
}

// Compares the 4-byte and the mapped form of one address: operator== tells them apart, Equal does
// not, and To4 and To16 convert one into the other.
TEST(Addr, IPForms) {
  IP v4 = IP::V4(192, 0, 2, 1);
  IP mapped = *ParseIP("::ffff:192.0.2.1");
  EXPECT_TRUE(mapped.IsV4());
  EXPECT_NE(v4, mapped) << "the length is kept";
  EXPECT_TRUE(v4.Equal(mapped));
  EXPECT_EQ(*mapped.To4(), v4);
  EXPECT_EQ(v4.To16(), mapped);
  EXPECT_FALSE(ParseIP("::1")->To4().has_value());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_TRUE(ParseIP("127.3.0.1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
  EXPECT_TRUE(ParseIP("::")->IsUnspecified());
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(IP().IsUnspecified());
  // Five is neither of the two lengths an address can have.
  const uint8_t five[5] = {};
  EXPECT_FALSE(IP::FromBytes(five).has_value());
}

TEST(Addr, IPPortTextBothWays) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  };
  const Case cases[] = {
      {"192.0.2.1:53", true, "192.0.2.1:53"},
      {"[fe80::1%eth0]:443", true, "[fe80::1%eth0]:443"},
      {"[::ffff:192.0.2.1]:7", true, "192.0.2.1:7"},
      {":9", true, ":9"},
      {"192.0.2.1:65536", false, ""},
      {"192.0.2.1:-1", false, ""},
      {"192.0.2.1:http", false, ""},
      {"example.com:80", false, ""},
      {"[192.0.2.1%eth0]:1", false, ""},
      {"[fe80::1%]:1", false, ""},
  };
  for (const Case& c : cases) {
    auto ep = ParseIPPort(c.in);
    ASSERT_EQ(ep.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ep->String(), c.out) << c.in;
    }
  }
  Addr a("udp", *ParseIPPort("192.0.2.1:53"));
  EXPECT_EQ(a.Network(), "udp");
  EXPECT_EQ(a.String(), "192.0.2.1:53");
  EXPECT_EQ(a.Endpoint()->port, 53);
  EXPECT_EQ(Addr("tcp", "").String(), "<nil>") << "an address of a kind without a value";
  EXPECT_TRUE(Addr().empty());
  // The two errors differ: "x" is not a number, while 70000 is one but lies above 65535.
  EXPECT_EQ(ParsePort("x").err.Text(), "address x: unknown port");
  EXPECT_EQ(ParsePort("70000").err.Text(), "address 70000: invalid port");
}

}  // namespace
}  // namespace qev::base
