/*
 * Checks the choice of version and transport on the header struct, then the encoded form as exact
 * text, bytes or size, with one case for the wrapped formatting error.
 */
#include "pkg/util/net/proxy_protocol.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/crypto/testutil.h"
#include "base/net.h"
#include "pkg/util/net/proxy_protocol_testutil.h"

namespace qev::util::net {
namespace {

using base::crypto::testutil::FromHex;
using platform::proxyproto::Transport;

using testutil::Header;
using testutil::Tcp;
using testutil::Udp;

TEST(BuildProxyProtocolHeaderStruct, VersionAndTransport) {
  // The rows with "" and "V1" show that the version match is exact and case-sensitive; the last
  // two rows reach kUnspec by differing kinds and by a source that is neither TCP nor UDP.
  const struct {
    base::Addr src, dst;
    const char* version;
    int want_version;
    Transport want;
  } cases[] = {
      {Tcp("192.0.2.1:1"), Tcp("127.0.0.1:2"), "v1", 1, Transport::kTCPv4},
      {Tcp("192.0.2.1:1"), Tcp("127.0.0.1:2"), "v2", 2, Transport::kTCPv4},
      {Tcp("192.0.2.1:1"), Tcp("127.0.0.1:2"), "", 2, Transport::kTCPv4},
      {Tcp("192.0.2.1:1"), Tcp("127.0.0.1:2"), "V1", 2, Transport::kTCPv4},
      {Udp("192.0.2.1:1"), Udp("127.0.0.1:2"), "v2", 2, Transport::kUDPv4},
      {Udp("[2001:db8::1]:1"), Udp("127.0.0.1:2"), "v2", 2, Transport::kUDPv6},
      {Tcp("[::1]:1"), Tcp("[::1]:2"), "v1", 1, Transport::kTCPv6},
      {Tcp("192.0.2.1:1"), Udp("127.0.0.1:2"), "v2", 2, Transport::kUnspec},
      {base::Addr("unix", "/tmp/s"), Tcp("127.0.0.1:2"), "v2", 2, Transport::kUnspec},
  };
  for (const auto& c : cases) {
    platform::proxyproto::Header h = BuildProxyProtocolHeaderStruct(c.src, c.dst, c.version);
    EXPECT_EQ(h.version, c.want_version) << c.src.String() << " " << c.version;
    EXPECT_EQ(h.transport, c.want) << c.src.String() << " " << c.dst.String();
    EXPECT_EQ(h.command, platform::proxyproto::Command::kProxy);
  }
}

TEST(BuildProxyProtocolHeader, Bytes) {
  EXPECT_EQ(base::AsString(Header(Udp("192.0.2.1:53"), Udp("127.0.0.1:5353"), "v1")),
            "PROXY UNKNOWN\r\n");
  // The ports close the header in big-endian order: 53 is 0035 and 5353 is 14E9.
  EXPECT_EQ(Header(Udp("192.0.2.1:53"), Udp("127.0.0.1:5353"), "v2"),
            FromHex("0D0A0D0A000D0A515549540A 21 12 000C C0000201 7F000001 0035 14E9"));
  // 16 fixed bytes, two IPv6 addresses of 16 bytes and two ports of 2 bytes: 16 + 32 + 4 = 52.
  EXPECT_EQ(Header(Udp("[2001:db8::1]:53"), Udp("[::1]:5353"), "v2").size(), 52u);
  EXPECT_EQ(base::AsString(Header(Tcp("192.0.2.1:5000"), Tcp("127.0.0.1:80"), "v1")),
            "PROXY TCP4 192.0.2.1 127.0.0.1 5000 80\r\n");
  std::vector<uint8_t> out;
  // An empty IPPort still counts as an endpoint, so the transport is TCP and the formatter fails.
  // Taken as missing, it would give the UNKNOWN line without an error. The Header helper expects
  // success, hence the direct call.
  base::Addr no_ip("tcp", base::IPPort{});
  base::Error err = BuildProxyProtocolHeader(no_ip, Tcp("127.0.0.1:80"), "v1", &out);
  EXPECT_TRUE(err.Text().starts_with("failed to write proxy protocol header: ")) << err.Text();
}

}  // namespace
}  // namespace qev::util::net
