/*
 * Exercises the header parsers on hand-built packets and the network matching on a table of
 * addresses. The packets carry distinct values in the fields under test, so a wrong offset or
 * shift shows up as a wrong number. Table rows put their name or address into the trace, which
 * tells a failing row from the others.
 */
#include "pkg/vnet/packet.h"

#include <gtest/gtest.h>

namespace qev::vnet {
namespace {

base::IP IP(const char* text) {
  return *base::ParseIP(text);
}

// Builds a zero-filled packet of `size` bytes (at least 1) whose first byte holds version 4 and
// `ihl`. The other fields are set only from 20 bytes up, so that the 19-byte case doesn't write
// past its end.
std::vector<uint8_t> V4(size_t size, uint8_t ihl) {
  std::vector<uint8_t> p(size);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  if (size >= 20) {
    p[2] = 0x01, p[3] = 0x02;  // total length 258
    p[4] = 0xbe, p[5] = 0xef;  // identification
    p[6] = 0x40;               // don't fragment
    uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addrs, addrs + 8, p.begin() + 12);
  }
  return p;
}

// Packet size and header-length field vary separately, so both length errors are reached: 19 bytes
// fails the first check, while 20 bytes with a field of 6 claims 24 and fails the second.
TEST(ParseIPv4Header, ChecksOnlyTheLengths) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    std::string err;
  } cases[] = {
      {"20 bytes", V4(20, 5), ""},
      {"options inside the packet", V4(24, 6), ""},
      {"19 bytes", V4(19, 5), "header too short"},
      {"options beyond the packet", V4(20, 6), "extension header too short"},
      {"header length 0 is not checked", V4(20, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIPv4Header(c.packet).err.Text(), c.err);
  }
  IPv4Header h = ParseIPv4Header(V4(24, 6)).h;
  EXPECT_EQ(h.Len, 24);
  EXPECT_EQ(h.TotalLen, 258);
  EXPECT_EQ(h.ID, 0xbeef);
  // Byte 6 is 0x40, so the 16-bit field is 0x4000, and shifted right by 13 it leaves 2.
  EXPECT_EQ(h.Flags, 2);
  EXPECT_EQ(h.Src.String(), "10.0.0.1");
  EXPECT_EQ(h.Dst.String(), "10.0.0.2");
}

TEST(ParseIPv6Header, NeedsFortyBytes) {
  std::vector<uint8_t> p(40);
  p[0] = 0x6a, p[1] = 0xb0;  // traffic class 0xab
  p[5] = 8;
  p[8] = 0x20, p[9] = 0x01, p[23] = 1;
  p[24] = 0xfd, p[39] = 2;
  IPv6Result r = ParseIPv6Header(p);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.h.TrafficClass, 0xab);
  EXPECT_EQ(r.h.PayloadLen, 8);
  EXPECT_EQ(r.h.Src.String(), "2001::1");
  EXPECT_EQ(r.h.Dst.String(), "fd00::2");
  // At 39 bytes the packet is one short of the fixed header, though the fields before the last
  // byte are unchanged.
  p.pop_back();
  EXPECT_EQ(ParseIPv6Header(p).err.Text(), "header too short");
}

TEST(IPNet, ContainsAddressesOfItsFamily) {
  struct Case {
    IPNet net;
    const char* ip;
    bool in;
  } cases[] = {
      {IPNet(IP("10.0.0.0"), 24), "10.0.0.77", true},
      {IPNet(IP("10.0.0.0"), 24), "10.0.1.1", false},
      {IPNet(IP("10.0.0.0"), 24), "::ffff:10.0.0.9", true},
      {IPNet(IP("10.0.0.0"), 0), "192.0.2.1", true},
      {IPNet(IP("10.0.0.0"), 0), "2001:db8::1", false},
      {IPNet(IP("10.0.0.128"), 25), "10.0.0.200", true},
      {IPNet(IP("10.0.0.128"), 25), "10.0.0.127", false},
      {IPNet::Host(IP("10.0.0.2")), "10.0.0.2", true},
      {IPNet::Host(IP("10.0.0.2")), "10.0.0.3", false},
      {IPNet::Host(IP("::ffff:10.0.0.2")), "10.0.0.2", true},
      {IPNet::Host(IP("2001:db8::1")), "2001:db8::1", true},
      {IPNet::Host(IP("2001:db8::1")), "2001:db8::2", false},
      {IPNet(IP("2001:db8::"), 32), "2001:db8:ffff::1", true},
      {IPNet(IP("2001:db8::"), 32), "2001:db9::1", false},
      {IPNet(IP("::"), 0), "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net.String() + " " + c.ip);
    EXPECT_EQ(c.net.Contains(IP(c.ip)), c.in);
  }
  EXPECT_EQ(IPNet::Host(IP("10.0.0.2")).String(), "10.0.0.2/32");
  EXPECT_EQ(IPNet::Host(IP("::ffff:10.0.0.2")).String(), "10.0.0.2/32");
  EXPECT_EQ(IPNet::Host(IP("2001:db8::1")).String(), "2001:db8::1/128");
}

}  // namespace
}  // namespace qev::vnet
