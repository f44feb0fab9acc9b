// The control session against the relay test peer: UDP packets on a work connection in every
// wire and codec, the relay's answers to a registration, replies nobody waits for, and the
// unprotected control stream of an "ssh-tunnel" client.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/net.h"
#include "client/proxy/testutil.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Faults;
using tools::relay::Relay;
using namespace std::chrono_literals;

// Sends `text` to `addr` until the same text comes back from it (watchdog: 100 tries).
std::string UDPEcho(const std::string& addr, std::string_view text) {
  base::UDPConnResult sock = base::DialUDP(addr);
  if (sock.err) return sock.err.Text();
  std::string got;
  for (int i = 0; i < 100 && got != text; ++i) {
    sock.conn->Write(base::AsBytes(text));
    sock.conn->SetReadDeadline(base::Now() + 200ms);
    uint8_t buf[2048];
    base::IoResult r = sock.conn->Read(buf);
    if (!r.err) got.assign(reinterpret_cast<char*>(buf), r.n);
  }
  sock.conn->Close();
  return got;
}

struct UDPCase {
  std::string wire, codec;
};

class UDPPackets : public testing::TestWithParam<UDPCase> {};

// A udp proxy takes no work-connection callback: its packets go to the local UDP service.
TEST_P(UDPPackets, TravelBothWaysOnAWorkConnection) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  client::proxy::testutil::UDPEchoService echo;
  ClientSettings s;
  s.wire = GetParam().wire;
  s.udp_codec = GetParam().codec;
  s.proxy = false;
  s.udp_proxy = true;
  s.udp_local_port = echo.port();
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  Client client(ClientToml(relay.Port(), s));
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "[dns] start proxy success"));
  EXPECT_EQ(UDPEcho(relay.PublicAddr("dns"), "a datagram"), "a datagram");
}

INSTANTIATE_TEST_SUITE_P(All, UDPPackets,
                         testing::Values(UDPCase{"v1", ""}, UDPCase{"v2", ""},
                                         UDPCase{"v2", "binary-v1"}),
                         [](const auto& info) {
                           return info.param.wire +
                                  (info.param.codec.empty() ? "_json" : "_binary");
                         });

TEST(Control, RefusedRegistrationLogsStartError) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  Faults f;
  f.new_proxy = Faults::ProxyAnswer::kRefuse;
  relay.SetFaults(f);
  ASSERT_FALSE(relay.Start());
  Client client(ClientToml(relay.Port(), s));
  client.Start();
  EXPECT_TRUE(WaitLog(log.out(), "[web] start error: port unavailable"));
  EXPECT_EQ(CountLog(log.out(), "start proxy success"), 0u);
  EXPECT_EQ(relay.LiveSessions(), 1) << "a refused proxy leaves the session up";
}

TEST(Control, HoleReplyNobodyWaitsForIsDropped) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  Client client(ClientToml(relay.Port(), s));
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
  msg::NatHoleResp resp;
  resp.TransactionID = "nobody";
  relay.SendToSessions(resp);
  EXPECT_TRUE(WaitLog(log.out(), "dispatch NatHoleResp message to related proxy error"));
  EXPECT_EQ(EchoThrough(relay.PublicAddr("web"), "still up"), "still up");
}

class SSHTunnel : public testing::TestWithParam<std::string> {};

// The control stream of an "ssh-tunnel" client carries its messages in the clear.
TEST_P(SSHTunnel, ControlStreamStaysUnprotected) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  ClientSettings s;
  s.wire = GetParam();
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  Client client(ClientToml(relay.Port(), s), nullptr, [](client::ServiceOptions& o) {
    o.ClientSpec = msg::ClientSpec{.Type = "ssh-tunnel"};
  });
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
  EXPECT_EQ(relay.ReceivedOf<msg::Login>().at(0).ClientSpec.Type, "ssh-tunnel");
  std::vector<uint8_t> captured = relay.Controls().at(0).captured;
  std::string_view needle = "\"proxy_name\":\"web\"";
  EXPECT_NE(std::search(captured.begin(), captured.end(), needle.begin(), needle.end()),
            captured.end());
}

INSTANTIATE_TEST_SUITE_P(All, SSHTunnel, testing::Values("v1", "v2"));

}  // namespace
}  // namespace qev::e2e
