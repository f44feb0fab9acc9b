/*
 * Pins the JSON text of the control records and the tables that tie each record type to its v1
 * letter and v2 code. Records are written through the type descriptor that a message returns from
 * Type(), and read with base::json::Unmarshal straight into a record. The expected strings are
 * compared byte for byte, so member order, omitted members and sorted map keys are all part of
 * what is held fixed. The table test links the two framings: a record's position in the v1 table
 * also decides its v2 code.
 */
#include "pkg/msg/msg.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/json.h"
#include "pkg/msg/types.h"

namespace qev::msg {
namespace {

// Marshals through the descriptor, as the frame encoder does. An error converts to true, so
// EXPECT_FALSE means success; ASSERT cannot be used here because the function returns a value.
std::string Text(const Message& m) {
  std::string out;
  EXPECT_FALSE(m.Type().marshal(m, &out));
  return out;
}

// `ip` must be a literal that parses, because the parse result is dereferenced at once.
UDPAddr Endpoint(std::string_view ip, int port, std::string zone = "") {
  UDPAddr a;
  a.ip = *base::ParseIP(ip);
  a.port = port;
  a.zone = std::move(zone);
  return a;
}

// Members holding a zero value are left out of the text, while the nested records client_spec and
// detect_behavior are written even when empty, as {}.
TEST(Messages, WrittenForms) {
  Login login_min;
  login_min.Version = "0.71.1";
  UDPPacket with_payload;
  with_payload.Content = {'a', 'b', 'c'};
  UDPPacket with_remote = with_payload;
  with_remote.RemoteAddr = Endpoint("192.0.2.1", 53);
  UDPPacket no_ip;
  // An optional that holds a default address differs from an empty optional: it is written, with
  // all three members present even though they are empty or zero.
  no_ip.RemoteAddr = UDPAddr();
  UDPPacket mapped;
  // An IPv4-mapped IPv6 address must come out in its plain IPv4 form, 10.0.0.1.
  mapped.LocalAddr = Endpoint("::ffff:10.0.0.1", 7, "");
  NatHoleResp nat_resp;
  NatHoleResp nat_timeouts;
  nat_timeouts.DetectBehavior.ReadTimeoutMs = 3000;
  // The zero rule also applies inside list elements: {0, 5} loses its first member and becomes
  // {"to":5}, but the element itself stays.
  nat_timeouts.DetectBehavior.CandidatePorts = {{1000, 1010}, {0, 5}};
  Login login_full;
  login_full.Version = "0.71.1";
  login_full.Os = "windows";
  login_full.Arch = "amd64";
  login_full.PrivilegeKey = "k";
  login_full.Timestamp = 1700000000;
  // Keys are given out of order; the expected text has them sorted, which keeps the output the
  // same for equal maps.
  login_full.Metas = {{"z", "1"}, {"a", "2"}};
  login_full.ClientSpec.AlwaysAuthPass = true;
  login_full.PoolCount = 5;
  NewProxy proxy;
  proxy.ProxyName = "web";
  proxy.ProxyType = "http";
  proxy.UseCompression = true;
  proxy.Metas = {{"b", "2"}, {"a", "1"}};
  // Set explicitly to zero, yet absent from the expected text: a reader cannot tell zero from
  // unset.
  proxy.RemotePort = 0;
  proxy.CustomDomains = {"x.example", "y.example"};
  proxy.Headers = {{"X-B", "b"}, {"X-A", "a"}};
  proxy.Sk = "s";
  StartWorkConn start;
  start.ProxyName = "p";
  start.SrcPort = 65535;
  ReqWorkConn req;
  Ping ping;
  UDPPacket empty_packet;

  struct Case {
    const Message* m;
    std::string want;
  } cases[] = {
      {&req, "{}"},
      {&ping, "{}"},
      {&login_min, R"({"version":"0.71.1","client_spec":{}})"},
      {&empty_packet, "{}"},
      {&with_payload, R"({"c":"YWJj"})"},
      {&with_remote, R"({"c":"YWJj","r":{"IP":"192.0.2.1","Port":53,"Zone":""}})"},
      {&no_ip, R"({"r":{"IP":"","Port":0,"Zone":""}})"},
      {&mapped, R"({"l":{"IP":"10.0.0.1","Port":7,"Zone":""}})"},
      {&nat_resp, R"({"detect_behavior":{}})"},
      {&nat_timeouts,
       R"({"detect_behavior":{"read_timeout":3000,"candidate_ports":[{"from":1000,"to":1010},{"to":5}]}})"},
      {&login_full,
       R"({"version":"0.71.1","os":"windows","arch":"amd64","privilege_key":"k","timestamp":1700000000,)"
       R"("metas":{"a":"2","z":"1"},"client_spec":{"always_auth_pass":true},"pool_count":5})"},
      {&proxy,
       R"({"proxy_name":"web","proxy_type":"http","use_compression":true,"metas":{"a":"1","b":"2"},)"
       R"("custom_domains":["x.example","y.example"],"headers":{"X-A":"a","X-B":"b"},"sk":"s"})"},
      {&start, R"({"proxy_name":"p","src_port":65535})"},
  };
  // The record name is added to a failure, since the texts alone may not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(Text(*c.m), c.want) << c.m->Type().name;
}

TEST(Messages, ReadForms) {
  // Member names in any case, unknown members skipped.
  NewProxyResp resp;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Proxy_Name":"x","ERROR":"e","bogus":[1,{}]})", &resp));
  EXPECT_EQ(resp.ProxyName, "x");
  EXPECT_EQ(resp.Error, "e");
  // A record without fields reads from any object.
  ReqWorkConn req;
  EXPECT_FALSE(base::json::Unmarshal(R"({"a":[1,2],"b":{"c":null}})", &req));
  // Addresses, bytes and nested records.
  UDPPacket packet;
  // "AAEC" is base64 for the bytes 0, 1, 2. The address members are in lower case here although
  // they are written as IP, Port and Zone, and a null address leaves the optional empty.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"c":"AAEC","r":{"ip":"fe80::1","port":9,"zone":"eth0"},"l":null})", &packet));
  EXPECT_EQ(packet.Content, (std::vector<uint8_t>{0, 1, 2}));
  ASSERT_TRUE(packet.RemoteAddr.has_value());
  EXPECT_EQ(packet.RemoteAddr->String(), "[fe80::1%eth0]:9");
  EXPECT_FALSE(packet.LocalAddr.has_value());
  NatHoleResp nat;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"transaction_id":"t","detect_behavior":{"role":"sender","read_timeout":5,)"
      R"("candidate_ports":[{"from":1,"to":2}]}})",
      &nat));
  EXPECT_EQ(nat.DetectBehavior.Role, "sender");
  EXPECT_EQ(nat.DetectBehavior.ReadTimeoutMs, 5);
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(nat.DetectBehavior.CandidatePorts.size(), 1u);
  EXPECT_EQ(nat.DetectBehavior.CandidatePorts[0].To, 2);
}

// Each input breaks one conversion: an address that does not parse, base64 with three characters
// where a group needs four, and a number where a string is expected.
TEST(Messages, ReadFailures) {
  struct Case {
    std::string text;
    std::string want;  // a part of the error text
  } cases[] = {
      {R"({"r":{"IP":"not-an-ip","Port":1,"Zone":""}})", "invalid IP address: not-an-ip"},
      {R"({"c":"YWJ"})", "illegal base64 data"},
      {R"({"c":1})", "cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    UDPPacket packet;
    base::Error err = base::json::Unmarshal(c.text, &packet);
    // Only a fragment is searched for, so text around it may change without breaking the test.
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.text << ": " << err.Text();
  }
  StartWorkConn start;
  // 65536 is one past the largest 16-bit port; 65535 is written without trouble in WrittenForms.
  EXPECT_TRUE(base::json::Unmarshal(R"({"src_port":65536})", &start));
}

TEST(Messages, TypeTables) {
  ASSERT_EQ(v1MsgTypeTable().size(), 18u);
  ASSERT_EQ(v2MsgTypeTable().size(), 18u);
  // Sets drop duplicates, so a size of 18 after 18 inserts proves that no letter or type occurs
  // twice.
  std::set<uint8_t> letters;
  std::set<const MessageType*> types;
  for (const auto& e : v1MsgTypeTable()) {
    letters.insert(e.letter);
    types.insert(e.type);
  }
  EXPECT_EQ(letters.size(), 18u);
  EXPECT_EQ(types.size(), 18u);
  // The letters and names in table order, which is also the order of the v2 codes.
  std::string order, names;
  for (const auto& e : v1MsgTypeTable()) {
    order += static_cast<char>(e.letter);
    names += std::string(e.type->name) + " ";
  }
  // Moving an entry changes its v2 code as well, so this order is part of the wire format.
  EXPECT_EQ(order, "o1p2cwrsv3h4uinm56");
  EXPECT_EQ(names,
            "Login LoginResp NewProxy NewProxyResp CloseProxy NewWorkConn ReqWorkConn "
            "StartWorkConn NewVisitorConn NewVisitorConnResp Ping Pong UDPPacket NatHoleVisitor "
            "NatHoleClient NatHoleResp NatHoleSid NatHoleReport ");
  // Codes start at 1: index 0 is Login with code 1, index 17 is NatHoleReport with code 18. Both
  // lookups must agree with the table, in each direction.
  for (size_t i = 0; i < 18; ++i) {
    const auto& e = v2MsgTypeTable()[i];
    EXPECT_EQ(e.code, i + 1);
    EXPECT_EQ(e.type, v1MsgTypeTable()[i].type);  // both tables list the records alike
    EXPECT_EQ(v2CodeToType(e.code), e.type);
    EXPECT_EQ(v2TypeToCode(*e.type), e.code);
  }
  // 0 and 19 are the nearest values outside the range, and both must give null rather than a
  // neighbouring entry.
  EXPECT_EQ(v2CodeToType(0), nullptr);
  EXPECT_EQ(v2CodeToType(19), nullptr);
  EXPECT_EQ(v2TypeToCode(MessageTypeOf<Login>()), 1);
  EXPECT_EQ(v2TypeToCode(MessageTypeOf<NatHoleReport>()), 18);
  EXPECT_TRUE(isV2MessageType(MessageTypeOf<UDPPacket>()));
  EXPECT_EQ(natHoleReplyType(), "NatHoleResp");
  EXPECT_EQ(MessageTypeOf<Pong>().qualified, "msg.Pong");
  EXPECT_EQ(MessageTypeOf<NewVisitorConnResp>().name, "NewVisitorConnResp");
}

}  // namespace
}  // namespace qev::msg
