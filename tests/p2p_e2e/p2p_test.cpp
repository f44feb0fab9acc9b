// Peer-to-peer access end to end over loopback: coturn answers STUN on 127.0.0.1 and 127.0.0.2
// (its alternate address at the next port), the relay test peer pairs an xtcp visitor with its
// proxy, and the two tunnel clients punch a hole and carry a local user's bytes over KCP or QUIC
// without the relay. coturn is started by the test and stopped with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/net.h"
#include "client/proxy/testutil.h"
#include "client/visitor/testutil.h"
#include "pkg/nathole/discovery.h"
#include "pkg/util/net/transport.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"
#include "vantik/net/stun/stun.h"

namespace qev::e2e {
namespace {

using client::proxy::testutil::EchoService;
using tools::relay::Relay;
namespace vtest = client::visitor::testutil;
using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

// The first of this process's ports for coturn: below the system's ephemeral range, so that no
// bind to port 0 and no outgoing connection of any program is handed one of them.
int CoturnBasePort() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const int slots = std::max(low - 10000, 2000) / 20;
  return 10000 + static_cast<int>(::getpid() % slots) * 20;
}

// coturn in STUN-only mode on two loopback addresses, over UDP only. coturn cannot report a port
// it chose, so the port comes from a range of this process outside the ephemeral ports, and the
// next one is tried when another program holds it.
class Coturn {
 public:
  Coturn() {
    if (::access(kTurnServer, X_OK) != 0) return;
    const int base = CoturnBasePort();
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = base + attempt * 4;
      process_ = std::make_unique<platform::tls::testpeer::Process>(
          std::vector<std::string>{kTurnServer, "-n", "-S", "--no-cli", "--no-tcp", "--no-tls",
                                   "--no-dtls", "-L", "127.0.0.1", "-L", "127.0.0.2", "-p",
                                   std::to_string(port_), "--log-file", "stdout", "--simple-log"},
          dir_.path() + "/turnserver.log");
      ready_ = Answers();
    }
  }
  bool ready() const { return ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string log() const { return process_ ? process_->Log() : "turnserver is not installed"; }

 private:
  // Whether a Binding request to the primary address is answered (within the watchdog).
  bool Answers() {
    const base::Time until = base::Now() + 10s;
    base::UDPConnPtr sock = base::ListenUDP("127.0.0.1:0").conn;
    base::UDPAddr server = *base::ParseIPPort(addr());
    while (base::Now() < until && process_->Running()) {
      auto tx = vantik::net::stun::NewBindingTransaction(&server);
      // fails only when closed or without deadlines
      (void)sock->SetReadDeadline(base::Now() + 200ms);
      if (!vantik::net::stun::Client(sock).Do(&*tx.transaction).err) {
        (void)sock->Close();  // nothing to do if closing fails
        return true;
      }
    }
    (void)sock->Close();  // nothing to do if closing fails
    return false;
  }

  platform::tls::testpeer::TempDir dir_;
  std::unique_ptr<platform::tls::testpeer::Process> process_;
  int port_ = 0;
  bool ready_ = false;
};

TEST(CoturnTest, MappedAndOtherAddresses) {
  Coturn coturn;
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  base::UDPConnPtr sock = base::ListenUDP("127.0.0.1:0").conn;
  // fails only when closed or without deadlines
  (void)sock->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
  base::UDPAddr server = *base::ParseIPPort(coturn.addr());
  auto tx = vantik::net::stun::NewBindingTransaction(&server);
  vantik::net::stun::DoResult r = vantik::net::stun::Client(sock).Do(&*tx.transaction);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.mapped->String(), sock->LocalAddr().String());
  ASSERT_TRUE(r.other);
  EXPECT_EQ(r.other->String(), "127.0.0.2:" + std::to_string(coturn.port() + 1));
  (void)sock->Close();  // nothing to do if closing fails

  nathole::DiscoverResult found = nathole::Discover({coturn.addr()}, "");
  ASSERT_FALSE(found.err) << found.err.Text();
  ASSERT_EQ(found.addrs.size(), 2u);
  nathole::NatFeatureResult f = nathole::ClassifyNATFeature(found.addrs, {});
  ASSERT_FALSE(f.err);
  EXPECT_EQ(f.feature.NatType, "EasyNAT");
  EXPECT_EQ(f.feature.Behavior, "BehaviorNoChange");
}

class XTCPOverLoopback : public testing::TestWithParam<std::string> {};

// A local user reaches the proxy's echo service through a punched hole; the relay sees the
// pairing and a successful report, and none of the user's bytes.
TEST_P(XTCPOverLoopback, UserReachesTheServiceThroughAPunchedHole) {
  Coturn coturn;
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  {
    // KCP's update loop serves the whole process and is made on first use: make it before the
    // counts are taken.
    base::UDPConnPtr warm = base::ListenUDP("127.0.0.1:0").conn;
    base::ConnResult kcp = util::net::NewKCPConnFromUDP(warm, false, "127.0.0.1:9");
    ASSERT_FALSE(kcp.err);
    (void)kcp.conn->Close();  // nothing to do if closing fails
    (void)warm->Close();      // nothing to do if closing fails
  }
  const size_t tasksBefore = base::LiveTaskCount();
  const size_t fdsBefore = vtest::OpenDescriptors();
  {
    EchoService echo;
    ClientSettings s;
    s.proxy = false;
    Relay relay(RelayOptionsFor(s));
    ASSERT_FALSE(relay.Start());
    const std::string stun = "natHoleStunServer = \"" + coturn.addr() + "\"\n";
    const std::string host = vtest::UniqueLoopbackHost();
    const int userPort = vtest::NextPort();

    ClientSettings alice = s;
    alice.user = "alice";
    alice.extra = stun;
    alice.proxies = "\n[[proxies]]\nname = \"p2p\"\ntype = \"xtcp\"\nlocalPort = " +
                    std::to_string(echo.port()) +
                    "\nsecretKey = \"s3cret\"\nallowUsers = [\"bob\"]\n";
    ClientSettings bob = s;
    bob.user = "bob";
    bob.extra = stun;
    bob.proxies =
        "\n[[visitors]]\nname = \"p2pv\"\ntype = \"xtcp\"\nserverUser = \"alice\"\n"
        "serverName = \"p2p\"\nsecretKey = \"s3cret\"\nprotocol = \"" +
        GetParam() + "\"\nbindAddr = \"" + host + "\"\nbindPort = " + std::to_string(userPort) +
        "\n";
    {
      Client proxies(ClientToml(relay.Port(), alice), nullptr,
                     [](client::ServiceOptions& o) { o.HandleWorkConnCb = nullptr; });
      proxies.Start();
      ASSERT_TRUE(WaitLog(log.out(), "[p2p] start proxy success"));
      Client visitors(ClientToml(relay.Port(), bob));
      visitors.Start();
      ASSERT_TRUE(WaitLog(log.out(), "start visitor success"));

      const std::string userAddr = base::JoinHostPort(host, std::to_string(userPort));
      const std::string text = "peer to peer over " + GetParam();
      EXPECT_EQ(EchoThrough(userAddr, text), text);
      EXPECT_EQ(EchoThrough(userAddr, "second user, same tunnel"), "second user, same tunnel");
      ASSERT_TRUE(relay.WaitReceived("NatHoleReport", 1));
      std::vector<msg::NatHoleReport> reports = relay.ReceivedOf<msg::NatHoleReport>();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(reports[0].Success);
      EXPECT_EQ(relay.ReceivedOf<msg::NatHoleVisitor>().size(), 2u);  // pre-check and exchange
      for (const tools::relay::WorkInfo& w : relay.WorkConns()) {
        std::string captured(w.captured.begin(), w.captured.end());
        EXPECT_EQ(captured.find("peer to peer"), std::string::npos);
      }
    }
    relay.Stop();
  }
  // Both clients stopped: no task and no socket of the tunnels is left.
  EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore)) << base::LiveTaskCount() << " tasks";
  EXPECT_TRUE(base::testutil::WaitUntil([&] { return vtest::OpenDescriptors() <= fdsBefore; },
                                        "the descriptors to be closed"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, XTCPOverLoopback, testing::Values("quic", "kcp"));

}  // namespace
}  // namespace qev::e2e
