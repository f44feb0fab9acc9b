// The control session against the relay test peer: UDP packets on a work connection in every
// wire and codec, the relay's answers to a registration, replies nobody waits for, the
// unprotected control stream of an "ssh-tunnel" client, the token on heartbeats and work
// connections only under their scopes, a work connection still waiting for its `StartWorkConn`
// (which has no time limit of its own) closed with its session, and the pool of ready work
// connections a relay asks for when the login offers one.
#include <gtest/gtest.h>

#include <atomic>

#include "base/bytes.h"
#include "base/net.h"
#include "client/proxy/testutil.h"
#include "pkg/util/util/util.h"
#include "platform/tls/testpeer/testpeer.h"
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
    (void)sock.conn->Write(base::AsBytes(text));  // the reader checks what arrives
    // fails only when closed or without deadlines
    (void)sock.conn->SetReadDeadline(base::Now() + 200ms);
    uint8_t buf[2048];
    base::IoResult r = sock.conn->Read(buf);
    if (!r.err) got.assign(reinterpret_cast<char*>(buf), r.n);
  }
  (void)sock.conn->Close();  // nothing to do if closing fails
  return got;
}

struct UDPCase {
  std::string wire, codec;
};

class UDPPackets : public testing::TestWithParam<UDPCase> {};

// A udp proxy takes no work-connection callback: its packets go to the local UDP service.
TEST_P(UDPPackets, TravelBothWaysOnAWorkConnection) {
  client::proxy::testutil::UDPEchoService echo;
  ClientSettings s;
  s.wire = GetParam().wire;
  s.udp_codec = GetParam().codec;
  s.proxy = false;
  s.udp_proxy = true;
  s.udp_local_port = echo.port();
  Tunnel t(s);
  ASSERT_TRUE(t.StartUntil("[dns] start proxy success"));
  EXPECT_EQ(UDPEcho(t.relay().PublicAddr("dns"), "a datagram"), "a datagram");
}

INSTANTIATE_TEST_SUITE_P(All, UDPPackets,
                         testing::Values(UDPCase{"v1", ""}, UDPCase{"v2", ""},
                                         UDPCase{"v2", "binary-v1"}),
                         [](const auto& info) {
                           return info.param.wire +
                                  (info.param.codec.empty() ? "_json" : "_binary");
                         });

TEST(Control, RefusedRegistrationLogsStartError) {
  Faults f;
  f.new_proxy = Faults::ProxyAnswer::kRefuse;
  Tunnel t({}, {.faults = f});
  ASSERT_TRUE(t.StartUntil("[web] start error: port unavailable"));
  EXPECT_EQ(CountLog(t.log(), "start proxy success"), 0u);
  EXPECT_EQ(t.relay().LiveSessions(), 1) << "a refused proxy leaves the session up";
}

TEST(Control, HoleReplyNobodyWaitsForIsDropped) {
  Tunnel t;
  ASSERT_TRUE(t.StartUntil());
  msg::NatHoleResp resp;
  resp.TransactionID = "nobody";
  t.relay().SendToSessions(resp);
  EXPECT_TRUE(WaitLog(t.log(), "dispatch NatHoleResp message to related proxy error"));
  EXPECT_EQ(EchoThrough(t.relay().PublicAddr("web"), "still up"), "still up");
}

class SSHTunnel : public testing::TestWithParam<std::string> {};

// The control stream of an "ssh-tunnel" client carries its messages in the clear.
TEST_P(SSHTunnel, ControlStreamStaysUnprotected) {
  ClientSettings s;
  s.wire = GetParam();
  Tunnel t(s, {.adjust = [](client::ServiceOptions& o) {
             o.ClientSpec = msg::ClientSpec{.Type = "ssh-tunnel"};
           }});
  ASSERT_TRUE(t.StartUntil());
  EXPECT_EQ(t.relay().ReceivedOf<msg::Login>().at(0).ClientSpec.Type, "ssh-tunnel");
  std::vector<uint8_t> captured = t.relay().Controls().at(0).captured;
  std::string_view needle = "\"proxy_name\":\"web\"";
  EXPECT_NE(std::search(captured.begin(), captured.end(), needle.begin(), needle.end()),
            captured.end());
}

INSTANTIATE_TEST_SUITE_P(All, SSHTunnel, testing::Values("v1", "v2"));

// The control stream from the relay; every later stream (a work connection) from a server that
// reads and never answers.
class SilentWorkConnector final : public client::Connector {
 public:
  SilentWorkConnector(client::ConnectorPtr inner, std::string silent_addr)
      : inner_(std::move(inner)), silent_addr_(std::move(silent_addr)) {}
  base::Error Open() override { return inner_->Open(); }
  base::Error Close() override { return inner_->Close(); }
  base::ConnResult Connect() override {
    if (!control_opened_.exchange(true)) return inner_->Connect();
    base::DialOptions dial;
    dial.timeout = 10s;
    return base::DialTCP(silent_addr_, dial);
  }

 private:
  const client::ConnectorPtr inner_;
  const std::string silent_addr_;
  std::atomic<bool> control_opened_{false};
};

TEST(Control, WorkConnWaitingForStartWorkConnClosesWithItsSession) {
  std::atomic<int> arrived{0}, closed_by_client{0};
  platform::tls::testpeer::LoopbackServer silent([&](base::ConnPtr conn) {
    ++arrived;
    uint8_t buf[512];
    while (!conn->Read(buf).err) {
    }
    ++closed_by_client;
  });
  ClientSettings s;
  s.mux = false;
  size_t tasks_before = 0;
  {
    Tunnel t(s, {.adjust = [&](client::ServiceOptions& o) {
               o.ConnectorCreator = [&](const base::Context& ctx,
                                        client::ClientCommonConfigPtr cfg) {
                 return std::make_shared<SilentWorkConnector>(
                     client::NewConnector(ctx, std::move(cfg)), silent.Addr());
               };
             }});
    ASSERT_TRUE(t.Prepare());
    tasks_before = base::LiveTaskCount();
    t.client().Start();
    ASSERT_TRUE(WaitLog(t.log(), kWebStarted));
    base::ConnResult visitor = base::DialTCP(t.relay().PublicAddr("web"), {});
    ASSERT_FALSE(visitor.err) << visitor.err.Text();
    ASSERT_TRUE(WaitUntil([&] { return arrived > 0; }, "the work connection"));
    EXPECT_EQ(arrived, 1);
    EXPECT_EQ(closed_by_client, 0);

    t.relay().DropSessions();
    EXPECT_TRUE(WaitUntil([&] { return closed_by_client > 0; },
                          "the work connection to close with its session"));
    (void)visitor.conn->Close();  // nothing to do if closing fails
  }
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks_before));
}

// A relay that keeps ready work connections asks for what the login offers (within its own
// limit) as soon as the login is answered; the client opens one per request, and a public
// connection taken from the pool is carried at once while the relay asks for its replacement.
TEST(Control, PoolOfReadyWorkConnsIsFilledAndRefilled) {
  struct Case {
    int64_t offered;  // transport.poolCount
    int64_t limit;    // the relay's max_pool_count
    int64_t kept;
    bool mux;
  };
  // A client offers one at least: a poolCount of 0 is completed to the default, 1.
  const Case cases[] = {
      {1, 5, 1, true}, {3, 5, 3, false}, {8, 5, 5, true}, {3, 0, 0, true}, {1, 0, 0, false}};
  constexpr int kPublic = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offered " << c.offered << ", limit " << c.limit
                                    << (c.mux ? ", mux" : ", no mux"));
    ClientSettings s;
    s.mux = c.mux;
    s.extra = "transport.poolCount = " + std::to_string(c.offered) + "\n";
    Tunnel t(s, {.relay = [&](tools::relay::Options& o) { o.max_pool_count = c.limit; }});
    ASSERT_TRUE(t.StartUntil());
    Relay& relay = t.relay();
    ASSERT_EQ(relay.ReceivedOf<msg::Login>().at(0).PoolCount, c.offered);
    EXPECT_TRUE(relay.WaitReceived("NewWorkConn", static_cast<size_t>(c.kept)));
    for (int i = 0; i < kPublic; ++i) {
      EXPECT_EQ(EchoThrough(relay.PublicAddr("web"), "pooled"), "pooled");
      // The pool is whole again before the next one.
      EXPECT_TRUE(relay.WaitReceived("NewWorkConn", static_cast<size_t>(c.kept + i + 1)));
    }
    size_t requests = 0;
    for (const tools::relay::Record& r : relay.Sent()) {
      requests += msg::As<msg::ReqWorkConn>(r.message.get()) != nullptr;
    }
    EXPECT_EQ(requests, static_cast<size_t>(c.kept + kPublic)) << "one each, and no more";
    EXPECT_EQ(relay.ReceivedOf<msg::NewWorkConn>().size(), requests);
    EXPECT_EQ(relay.GetCounters().work_conns, kPublic);
    EXPECT_EQ(relay.GetCounters().pooled_work, c.kept > 0 ? kPublic : 0);
  }
}

class AuthScopes : public testing::TestWithParam<bool> {};

// With the scopes "HeartBeats" and "NewWorkConns" every Ping and NewWorkConn carries the token's
// key for its own timestamp, which the relay verifies; without them neither carries one.
TEST_P(AuthScopes, KeyPingsAndWorkConns) {
  const bool scoped = GetParam();
  ClientSettings s;
  s.mux = false;  // heartbeats on
  if (scoped) s.extra = "auth.additionalScopes = [\"HeartBeats\", \"NewWorkConns\"]\n";
  Tunnel t(s, {.relay = [&](tools::relay::Options& o) {
             if (scoped) o.additional_scopes = {"HeartBeats", "NewWorkConns"};
           }});
  ASSERT_TRUE(t.StartUntil("receive heartbeat from server"));
  ASSERT_TRUE(WaitLog(t.log(), kWebStarted));
  Relay& relay = t.relay();
  EXPECT_EQ(EchoThrough(relay.PublicAddr("web"), "keyed"), "keyed");
  EXPECT_EQ(CountLog(t.log(), "pong message contains error"), 0u);

  msg::Ping ping = relay.ReceivedOf<msg::Ping>().at(0);
  msg::NewWorkConn work = relay.ReceivedOf<msg::NewWorkConn>().at(0);
  if (scoped) {
    EXPECT_EQ(ping.PrivilegeKey, util::GetAuthKey(kToken, ping.Timestamp));
    EXPECT_EQ(work.PrivilegeKey, util::GetAuthKey(kToken, work.Timestamp));
    EXPECT_GT(work.Timestamp, 0);
  } else {
    EXPECT_EQ(ping.PrivilegeKey, "");
    EXPECT_EQ(ping.Timestamp, 0);
    EXPECT_EQ(work.PrivilegeKey, "");
    EXPECT_EQ(work.Timestamp, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, AuthScopes, testing::Bool(),
                         [](const auto& info) { return info.param ? "Scoped" : "Unscoped"; });

}  // namespace
}  // namespace qev::e2e
