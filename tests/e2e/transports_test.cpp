// The tunnel client against the relay test peer over every transport and both wires: the login
// with its fields, protection of the control stream after `LoginResp`, a proxy registration and
// a work connection that carries bytes both ways.
#include <gtest/gtest.h>

#include "client/hostname.h"
#include "client/version.h"
#include "pkg/util/util/util.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Relay;

// The name becomes the first half of the generated test name, so it must be unique and use
// letters, digits or underscores. `settings.wire` is left alone here, because the test body sets
// it from the second parameter.
struct TransportCase {
  std::string name;
  ClientSettings settings;
};

// Builds the variants by copying: `marker` starts from `tls` and `marker_own` from `marker`, so a
// change to an earlier one carries into the later ones. The copies of `tls` keep its CA file and
// server name, without which the client could not verify the relay's certificate.
std::vector<TransportCase> TransportCases() {
  const auto& pki = platform::tls::testpeer::TestPKI();
  ClientSettings tls;
  tls.tls = true;
  tls.ca_file = pki.ca_file;
  tls.server_name = "relay.test";
  std::vector<TransportCase> cases;
  cases.push_back({"TcpMux", {}});
  ClientSettings plain;
  plain.mux = false;
  cases.push_back({"TcpOwnConns", plain});
  cases.push_back({"TcpTLS", tls});
  ClientSettings marker = tls;
  marker.marker = true;
  cases.push_back({"TcpTLSMarker", marker});
  ClientSettings marker_own = marker;
  marker_own.mux = false;
  cases.push_back({"TcpTLSMarkerOwnConns", marker_own});
  ClientSettings ws;
  ws.protocol = "websocket";
  cases.push_back({"WebSocket", ws});
  ClientSettings ws_tls = tls;
  ws_tls.protocol = "websocket";
  cases.push_back({"WebSocketTLS", ws_tls});
  ClientSettings wss = tls;
  wss.protocol = "wss";
  cases.push_back({"Wss", wss});
  ClientSettings kcp;
  kcp.protocol = "kcp";
  cases.push_back({"Kcp", kcp});
  ClientSettings quic = tls;
  quic.protocol = "quic";
  cases.push_back({"Quic", quic});
  return cases;
}

// The string is the wire version. Ten transports times two wires give 20 tests.
class Transports : public testing::TestWithParam<std::tuple<TransportCase, std::string>> {};

// The bytes of `needle` anywhere in `hay`.
bool Contains(const std::vector<uint8_t>& hay, std::string_view needle) {
  // An empty needle counts as found. Needles should be ASCII: where `char` is signed, a byte such
  // as 0xE0 compares as 224 against -32 and does not match.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_P(Transports, LoginRegistrationAndWorkConnection) {
  ClientSettings s = std::get<0>(GetParam()).settings;
  s.wire = std::get<1>(GetParam());
  Tunnel t(s);
  ASSERT_TRUE(t.StartUntil());
  const Relay& relay = t.relay();

  // More than one login would mean that the client had reconnected, and the checks on the first
  // control below would no longer describe the whole run.
  std::vector<msg::Login> logins = relay.ReceivedOf<msg::Login>();
  ASSERT_EQ(logins.size(), 1u);
  const msg::Login& login = logins[0];
  EXPECT_EQ(login.Version, client::kVersion);
  EXPECT_EQ(login.Os, client::kBuildOS);
  EXPECT_EQ(login.Arch, client::kBuildArch);
  EXPECT_EQ(login.Hostname, client::Hostname());
  // A first login has no run id to present; the relay assigns one, which the work connection must
  // repeat further down.
  EXPECT_EQ(login.RunID, "");
  EXPECT_EQ(login.PoolCount, 1);
  // Recomputed from the timestamp in the message, so the check does not depend on the clock of the
  // test.
  EXPECT_EQ(login.PrivilegeKey, util::GetAuthKey(kToken, login.Timestamp));

  std::vector<tools::relay::ControlInfo> controls = relay.Controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].wire, s.wire);
  ASSERT_FALSE(controls[0].run_id.empty());
  EXPECT_TRUE(WaitLog(t.log(), "login to server success, get run id [" + controls[0].run_id + "]"));
  // The login travels in the clear inside the transport; the registration after it does not.
  EXPECT_TRUE(Contains(controls[0].captured, "\"version\":\"0.71.1\""));
  // Shows that the registration did arrive. Otherwise its absence from the captured bytes would
  // prove nothing about protection.
  ASSERT_EQ(relay.ReceivedOf<msg::NewProxy>().size(), 1u);
  EXPECT_FALSE(Contains(controls[0].captured, "\"proxy_name\""));

  // Taken before the echo, so that the difference afterwards is the stream opened for this one
  // visitor.
  const int64_t streams_before = relay.GetCounters().streams;
  EXPECT_EQ(EchoThrough(relay.PublicAddr("web"), "through the tunnel"), "through the tunnel");
  std::vector<msg::NewWorkConn> works = relay.ReceivedOf<msg::NewWorkConn>();
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].RunID, controls[0].run_id);
  for (const auto& r : relay.Received()) {
    // In v2 the work connection opens with the preface alone, in v1 with the message.
    if (r.stream == "work") {
      EXPECT_EQ(r.wire, s.wire);
    }
  }
  std::vector<msg::StartWorkConn> starts;
  for (const auto& r : relay.Sent()) {
    if (auto* m = msg::As<msg::StartWorkConn>(r.message.get())) starts.push_back(*m);
  }
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ProxyName, "web");
  tools::relay::Counters counters = relay.GetCounters();
  EXPECT_EQ(counters.streams, streams_before + 1) << "the work connection is a new stream";
  // QUIC carries its streams inside one connection whatever `mux` says, so it belongs with the
  // multiplexed cases.
  if (!s.mux && s.protocol != "quic") {
    EXPECT_EQ(counters.transport_conns, counters.streams) << "a connection of its own each";
  } else {
    EXPECT_EQ(counters.transport_conns, 1);
  }
  // Checked in both directions: a marker must also be absent when the settings do not ask for it.
  EXPECT_EQ(counters.tls_markers > 0, s.marker);
  // Covers plain WebSocket and WebSocket over TLS alike. In both, Host is the dialled address and
  // the origin keeps the http scheme, even though the TLS case has a server name set.
  if (s.protocol == "websocket") {
    ASSERT_FALSE(counters.websocket_hosts.empty());
    EXPECT_EQ(counters.websocket_hosts[0], relay.Addr());
    EXPECT_EQ(counters.websocket_origins[0], "http://" + relay.Addr());
  }
  // Here the server name replaces the dialled address as Host.
  if (s.protocol == "wss") {
    ASSERT_FALSE(counters.websocket_hosts.empty());
    EXPECT_EQ(counters.websocket_hosts[0], "relay.test");
  }
}

INSTANTIATE_TEST_SUITE_P(All, Transports,
                         testing::Combine(testing::ValuesIn(TransportCases()),
                                          testing::Values("v1", "v2")),
                         [](const auto& info) {
                           // Gives names such as `TcpTLSMarkerOwnConns_v2`, which can be used in a
                           // test filter.
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace qev::e2e
