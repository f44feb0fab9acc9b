// Peer-to-peer access end to end across NAT routers, in network namespaces that the test makes:
//
//   lanA ─── natA ─── pub ─── natB ─── lanB
//   alice's qevc-run and      the relay test peer and      bob's qevc-run and his
//   her echo service          coturn (STUN on two addresses) users
//
// Each router masquerades what leaves its WAN side, keeping the source port or picking random
// ones, and drops inbound traffic that no mapping expects; the LANs have subnets of their own.
// Counters of nftables in the public namespace count the bytes to and from the relay, the
// datagrams between the two routers and the ECN-marked datagrams. Also a classic STUN server
// (stund) in a namespace of its own. Skipped, with the reason, where namespaces cannot be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/bytes.h"
#include "base/file.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/task.h"
#include "client/proxy/testutil.h"
#include "pkg/nathole/discovery.h"
#include "platform/tls/testpeer/testpeer.h"
#include "platform/tun/testns/testns.h"
#include "tests/e2e/fixture.h"
#include "vantik/net/stun/stun.h"

namespace qev::e2e {
namespace {

using client::proxy::testutil::EchoService;
using platform::tls::testpeer::Process;
using platform::tls::testpeer::TempDir;
using platform::tun::testns::Netns;
namespace stun = vantik::net::stun;
using namespace std::chrono_literals;

// Inside the namespaces nothing else binds, so the servers' ports are fixed.
constexpr const char* kRelayIP = "10.99.0.1";
constexpr const char* kStunIP = "10.99.0.1";
constexpr const char* kStunOtherIP = "10.99.0.2";
constexpr int kRelayPort = 7000;
constexpr int kStunPort = 3478;
constexpr const char* kWanA = "10.99.1.2";
constexpr const char* kWanB = "10.99.2.2";
constexpr int kUserPort = 9000;  // bob's xtcp visitor, on his loopback

std::string Reason() {
  static const std::string why = [] {
    std::string w = platform::tun::testns::NetnsUnavailable();
    for (const char* program : {"nft", "turnserver", "stund"}) {
      if (w.empty() && platform::tls::testpeer::FindProgram(program).empty()) {
        w = std::string(program) + " is missing (scripts/packages-test.txt)";
      }
    }
    return w;
  }();
  return why;
}

bool WaitText(const Process& p, std::string_view text) {
  return WaitUntil([&] { return p.Log().find(text) != std::string::npos; }, text);
}

// Whether one line of `log` holds each of `parts`.
bool HasLine(const std::string& log, std::initializer_list<std::string_view> parts) {
  for (std::string_view line : base::Split(log, "\n")) {
    bool all = true;
    for (std::string_view p : parts) all = all && line.find(p) != std::string_view::npos;
    if (all) return true;
  }
  return false;
}

size_t CountLines(const std::string& log, std::string_view part) {
  size_t n = 0;
  for (std::string_view line : base::Split(log, "\n"))
    n += line.find(part) != std::string_view::npos;
  return n;
}

// What a sanitizer reported in a program's output; empty when it reported nothing.
std::string SanitizerReport(const std::string& log) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "WARNING: ThreadSanitizer"}) {
    size_t at = log.find(mark);
    if (at != std::string::npos) return log.substr(at, 2000);
  }
  return "";
}

// Whether a Binding request to `server` is answered, asked from the calling task's namespace
// until `limit` has passed (a watchdog for a server that is starting).
bool StunAnswers(const std::string& server, base::Duration limit = 20s) {
  const base::Time until = base::Now() + limit;
  base::UDPConnPtr sock = base::ListenUDP("0.0.0.0:0").conn;
  base::UDPAddr addr = *base::ParseIPPort(server);
  bool answered = false;
  while (!answered && base::Now() < until) {
    auto tx = stun::NewBindingTransaction(&addr);
    // fails only when closed or without deadlines
    (void)sock->SetReadDeadline(base::Now() + 200ms);
    answered = !stun::Client(sock).Do(&*tx.transaction).err;
  }
  (void)sock->Close();  // nothing to do if closing fails
  return answered;
}

// How a router maps the source ports of what leaves it.
enum class Nat { kPreserving, kRandom, kFullyRandom };

std::string RouterRules(Nat nat) {
  const char* mode = nat == Nat::kRandom        ? " random"
                     : nat == Nat::kFullyRandom ? " fully-random"
                                                : "";
  return std::string(
             "table ip qevnat {\n"
             "  chain postrouting {\n"
             "    type nat hook postrouting priority srcnat; policy accept;\n"
             "    oifname \"wan\" masquerade") +
         mode +
         "\n  }\n"
         // Inbound traffic passes only as the reply of a mapping; nothing reaches the router
         // itself from outside, so no stray datagram makes a mapping that takes a port.
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy drop;\n"
         "    ct state established,related accept\n"
         "    iifname \"lan\" oifname \"wan\" accept\n"
         "  }\n"
         "  chain input {\n"
         "    type filter hook input priority filter; policy drop;\n"
         "    iifname \"lo\" accept\n"
         "    ct state established,related accept\n"
         "    iifname \"lan\" accept\n"
         "  }\n"
         "}\n";
}

std::string PublicRules() {
  return std::string(
             "table inet qevpub {\n"
             "  counter relayed {}\n"
             "  counter atob {}\n"
             "  counter btoa {}\n"
             "  counter marked {}\n"
             "  chain prerouting {\n"
             "    type filter hook prerouting priority -150; policy accept;\n"
             "    meta l4proto udp ip ecn != not-ect counter name marked\n"
             "  }\n"
             "  chain input {\n"
             "    type filter hook input priority filter; policy accept;\n"
             "    tcp dport ") +
         std::to_string(kRelayPort) +
         " counter name relayed\n"
         "  }\n"
         "  chain output {\n"
         "    type filter hook output priority filter; policy accept;\n"
         "    tcp sport " +
         std::to_string(kRelayPort) +
         " counter name relayed\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy accept;\n"
         "    ip saddr " +
         kWanA + " ip daddr " + kWanB +
         " meta l4proto udp counter name atob\n"
         "    ip saddr " +
         kWanB + " ip daddr " + kWanA +
         " meta l4proto udp counter name btoa\n"
         "  }\n"
         "}\n";
}

struct Count {
  int64_t packets = -1;
  int64_t bytes = -1;
};

// The two LANs behind their routers and the public namespace between them, with coturn there
// and, when started, the relay test peer.
class NatNet {
 public:
  NatNet(Nat a, Nat b) : a_(a), b_(b) {}
  ~NatNet() {
    // The programs end before their namespaces go.
    relay_.reset();
    coturn_.reset();
  }

  // Makes the namespaces, links, routes and rules, and starts coturn.
  testing::AssertionResult Up() {
    for (const Netns* ns : {&pub, &natA, &natB, &lanA, &lanB}) {
      if (!ns->ok()) return testing::AssertionFailure() << "no namespace " << ns->name();
    }
    using platform::tun::testns::Link;
    std::string failed;
    auto step = [&](bool ok, const std::string& what) {
      if (!ok && failed.empty()) failed = what;
    };
    auto in = [&](const Netns& ns, const std::string& cmd) {
      step(ns.Sh(cmd) == 0, ns.name() + ": " + cmd);
    };
    in(pub, std::string("ip addr add ") + kStunIP + "/32 dev lo");
    in(pub, std::string("ip addr add ") + kStunOtherIP + "/32 dev lo");
    step(Link(pub, "a", "10.99.1.1/30", natA, "wan", std::string(kWanA) + "/30"), "link to natA");
    step(Link(pub, "b", "10.99.2.1/30", natB, "wan", std::string(kWanB) + "/30"), "link to natB");
    step(Link(natA, "lan", "10.98.1.1/24", lanA, "eth0", "10.98.1.2/24"), "link to lanA");
    step(Link(natB, "lan", "10.98.2.1/24", lanB, "eth0", "10.98.2.2/24"), "link to lanB");
    in(natA, "ip route add default via 10.99.1.1");
    in(natB, "ip route add default via 10.99.2.1");
    in(lanA, "ip route add default via 10.98.1.1");
    in(lanB, "ip route add default via 10.98.2.1");
    for (const Netns* ns : {&pub, &natA, &natB}) in(*ns, "sysctl -qw net.ipv4.ip_forward=1");
    if (!failed.empty())
      return testing::AssertionFailure() << "could not make the network: " << failed;
    for (auto [ns, rules] : {std::pair{&pub, PublicRules()}, std::pair{&natA, RouterRules(a_)},
                             std::pair{&natB, RouterRules(b_)}}) {
      const std::string file = dir.Write(ns->name() + ".nft", rules);
      if (ns->Sh("nft -f " + file) != 0) {
        return testing::AssertionFailure() << "nft refuses the rules of " << ns->name() << ": "
                                           << ns->Output("nft -f " + file + " 2>&1");
      }
    }

    coturn_ = std::make_unique<Process>(
        pub.Exec({platform::tls::testpeer::FindProgram("turnserver"), "-n", "-S", "--no-cli",
                  "--no-tcp", "--no-tls", "--no-dtls", "-L", kStunIP, "-L", kStunOtherIP, "-p",
                  std::to_string(kStunPort), "--log-file", "stdout", "--simple-log"}),
        dir.path() + "/turnserver.log");
    bool answers = false;
    pub.Run([&] { answers = StunAnswers(stunAddr()); });
    if (!answers)
      return testing::AssertionFailure() << "coturn does not answer:\n" << coturn_->Log();
    return testing::AssertionSuccess();
  }

  // Starts the relay test peer; it pairs with its default detect behaviour (the proxy sends).
  testing::AssertionResult StartRelay() {
    relay_ = std::make_unique<Process>(
        pub.Exec({QEVS_RELAY_BIN, "--addr", "0.0.0.0:" + std::to_string(kRelayPort), "--token",
                  std::string(kToken)}),
        dir.path() + "/relay.log");
    if (!WaitText(*relay_, "relay listening on")) {
      return testing::AssertionFailure() << "the relay did not start:\n" << relay_->Log();
    }
    return testing::AssertionSuccess();
  }

  // A tunnel client of the relay, as qevc-run in `ns`, with `lines` after the settings.
  std::unique_ptr<Process> StartClient(const Netns& ns, const std::string& user,
                                       const std::string& lines) {
    ClientSettings s;
    s.proxy = false;
    s.user = user;
    s.extra = "natHoleStunServer = \"" + stunAddr() + "\"\n";
    s.proxies = lines;
    std::string toml = ClientToml(kRelayPort, s);
    toml.replace(toml.find("127.0.0.1"), 9, kRelayIP);
    const std::string file = dir.Write(user + ".toml", toml);
    return std::make_unique<Process>(ns.Exec({QEVC_RUN_BIN, file}),
                                     dir.path() + "/" + user + ".log");
  }

  // A named counter of the public namespace.
  Count Counter(const std::string& name) const {
    const std::string out = pub.Output("nft list counter inet qevpub " + name);
    Count c;
    size_t at = out.find("packets ");
    long long packets = 0, bytes = 0;
    if (at != std::string::npos &&
        std::sscanf(out.c_str() + at, "packets %lld bytes %lld", &packets, &bytes) == 2) {
      c = {packets, bytes};
    } else {
      ADD_FAILURE() << "no counter " << name << " in: " << out;
    }
    return c;
  }

  std::string relayLog() const { return relay_ ? relay_->Log() : ""; }
  bool WaitRelayText(std::string_view text) const { return relay_ && WaitText(*relay_, text); }
  // Stops the relay and gives what it wrote.
  std::string StopRelay() {
    relay_.reset();
    return base::ReadFile(dir.path() + "/relay.log").data;
  }
  static std::string stunAddr() { return std::string(kStunIP) + ":" + std::to_string(kStunPort); }

  Netns pub{"pub"}, natA{"nata"}, natB{"natb"}, lanA{"lana"}, lanB{"lanb"};
  TempDir dir;

 private:
  const Nat a_, b_;
  std::unique_ptr<Process> coturn_, relay_;
};

// What discovery through a router of each kind reports.
struct Classified {
  const char* type;
  const char* behavior;
};
Classified Expected(Nat nat) {
  return nat == Nat::kPreserving ? Classified{"EasyNAT", "BehaviorNoChange"}
                                 : Classified{"HardNAT", "BehaviorPortChanged"};
}

// Classification from each LAN: both mapped addresses are the router's WAN address, with the
// same port only behind the port-preserving router; the LAN's own address is offered as the
// assisted one and is no public address.
TEST(NatNetTest, ClassificationReportsEachSetupsNatType) {
  if (!Reason().empty()) GTEST_SKIP() << "no test networks here: " << Reason();
  for (auto [natA, natB] : {std::pair{Nat::kPreserving, Nat::kRandom},
                            std::pair{Nat::kFullyRandom, Nat::kPreserving}}) {
    NatNet net(natA, natB);
    ASSERT_TRUE(net.Up());
    for (auto [ns, nat, wan, lan] : {std::tuple{&net.lanA, natA, kWanA, "10.98.1.2"},
                                     std::tuple{&net.lanB, natB, kWanB, "10.98.2.2"}}) {
      SCOPED_TRACE(ns->name() + (nat == Nat::kPreserving ? " port-preserving"
                                 : nat == Nat::kRandom   ? " random"
                                                         : " fully random"));
      nathole::DiscoverResult found;
      nathole::LocalIPTextsResult local;
      ASSERT_TRUE(ns->Run([&] {
        found = nathole::Discover({NatNet::stunAddr()}, "");
        local = nathole::ListLocalIPsForNatHole(10);
      }));
      ASSERT_FALSE(found.err) << found.err.Text();
      ASSERT_EQ(found.addrs.size(), 2u);
      for (const std::string& addr : found.addrs) {
        EXPECT_EQ(addr.rfind(std::string(wan) + ":", 0), 0u) << addr;
      }
      ASSERT_FALSE(local.err);
      EXPECT_EQ(local.ips, std::vector<std::string>{lan});
      nathole::NatFeatureResult f = nathole::ClassifyNATFeature(found.addrs, local.ips);
      ASSERT_FALSE(f.err);
      EXPECT_EQ(f.feature.NatType, Expected(nat).type);
      EXPECT_EQ(f.feature.Behavior, Expected(nat).behavior);
      EXPECT_FALSE(f.feature.PublicNetwork);
    }
  }
}

// Sends one UDP datagram marked ECT(0) from `ns` to ip:port.
bool SendMarkedDatagram(const Netns& ns, const char* ip, int port) {
  bool sent = false;
  ns.Run([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tos = 0x02;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    sent = s >= 0 && ::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0 &&
           ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
    if (s >= 0) ::close(s);
  });
  return sent;
}

// Writes `total` bytes of a pattern into `conn` while reading them back; empty when every byte
// came back in order, else what went wrong.
std::string RoundTrip(const base::ConnPtr& conn, size_t total) {
  // fails only when closed or without deadlines
  (void)conn->SetDeadline(base::Now() + 120s);  // a watchdog, not a time limit of the test
  auto byteAt = [](size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); };
  std::atomic<bool> writeFailed{false};
  base::Task writer = base::Go([&] {
    std::vector<uint8_t> chunk(32 << 10);
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(sent + i);
      if (base::WriteAll(*conn, chunk).err) {
        writeFailed = true;
        return;
      }
    }
  });
  std::string result;
  std::vector<uint8_t> got(32 << 10);
  for (size_t read = 0; read < total && result.empty();) {
    base::IoResult r = conn->Read(got);
    for (size_t i = 0; i < r.n && result.empty(); ++i) {
      if (got[i] != byteAt(read + i)) result = "byte " + std::to_string(read + i) + " differs";
    }
    read += r.n;
    if (r.err && read < total && result.empty())
      result = "after " + std::to_string(read) + " bytes: " + r.err.Text();
  }
  if (!result.empty()) (void)conn->Close();  // nothing to do if closing fails
  writer.Join();
  if (result.empty() && writeFailed) result = "the write failed";
  (void)conn->Close();  // nothing to do if closing fails
  return result;
}

// Dials bob's xtcp visitor from his LAN and round-trips `total` bytes; the outcome and how long
// it took from the dial on.
std::pair<std::string, base::Duration> UserRoundTrip(const NatNet& net, size_t total) {
  std::string result = "could not enter bob's namespace";
  base::Duration took{};
  net.lanB.Run([&] {
    const base::Time start = base::Now();
    base::ConnResult c =
        base::DialTCP("127.0.0.1:" + std::to_string(kUserPort), base::DialOptions{.timeout = 10s});
    result = c.err ? c.err.Text() : RoundTrip(c.conn, total);
    took = base::Now() - start;
  });
  return {result, took};
}

std::string ProxyTables(int localPort) {
  const std::string port = std::to_string(localPort);
  return "\n[[proxies]]\nname = \"p2p\"\ntype = \"xtcp\"\nlocalPort = " + port +
         "\nsecretKey = \"s3cret\"\nallowUsers = [\"bob\"]\n"
         "\n[[proxies]]\nname = \"relayed\"\ntype = \"stcp\"\nlocalPort = " +
         port + "\nsecretKey = \"s3cret\"\nallowUsers = [\"bob\"]\n";
}

std::string VisitorTables(const std::string& protocol, const std::string& more) {
  return "\n[[visitors]]\nname = \"p2pv\"\ntype = \"xtcp\"\nserverUser = \"alice\"\n"
         "serverName = \"p2p\"\nsecretKey = \"s3cret\"\nprotocol = \"" +
         protocol + "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(kUserPort) + "\n" +
         more +
         "\n[[visitors]]\nname = \"relayedv\"\ntype = \"stcp\"\nserverUser = \"alice\"\n"
         "serverName = \"relayed\"\nsecretKey = \"s3cret\"\nbindPort = -1\n";
}

// The two clients of one case: alice's proxies in LAN A beside her echo service, bob's visitors
// in LAN B; stopped, and their output checked for sanitizer reports, by `Stop`.
struct Clients {
  std::unique_ptr<EchoService> echo;
  std::unique_ptr<Process> alice, bob;
  std::string aliceLog, bobLog;

  testing::AssertionResult Start(NatNet& net, const std::string& bobTables) {
    if (!net.lanA.Run([&] { echo = std::make_unique<EchoService>(); })) {
      return testing::AssertionFailure() << "could not enter alice's namespace";
    }
    alice = net.StartClient(net.lanA, "alice", ProxyTables(echo->port()));
    if (!WaitText(*alice, "[p2p] start proxy success")) {
      return testing::AssertionFailure() << "alice:\n" << alice->Log();
    }
    bob = net.StartClient(net.lanB, "bob", bobTables);
    if (!WaitText(*bob, "start visitor success")) {
      return testing::AssertionFailure() << "bob:\n" << bob->Log();
    }
    return testing::AssertionSuccess();
  }
  void Stop(NatNet& net) {
    bob.reset();
    alice.reset();
    echo.reset();
    aliceLog = base::ReadFile(net.dir.path() + "/alice.log").data;
    bobLog = base::ReadFile(net.dir.path() + "/bob.log").data;
    EXPECT_EQ(SanitizerReport(aliceLog), "");
    EXPECT_EQ(SanitizerReport(bobLog), "");
  }
};

class PunchThroughNATs : public testing::TestWithParam<std::string> {};

// Behind two port-preserving NATs the user's bytes go through the punched hole: both directions
// cross between the routers as datagrams, the relay carries only the pairing, and not one
// datagram is ECN-marked.
TEST_P(PunchThroughNATs, UserReachesTheServiceWithoutTheRelay) {
  if (!Reason().empty()) GTEST_SKIP() << "no test networks here: " << Reason();
  NatNet net(Nat::kPreserving, Nat::kPreserving);
  ASSERT_TRUE(net.Up());
  ASSERT_TRUE(net.StartRelay());
  Clients clients;
  ASSERT_TRUE(clients.Start(net, VisitorTables(GetParam(), "")));

  constexpr size_t kTotal = 2 << 20;
  const Count relayBefore = net.Counter("relayed");
  auto [first, took] = UserRoundTrip(net, kTotal);
  EXPECT_EQ(first, "") << "bob:\n" << clients.bob->Log() << "\nalice:\n" << clients.alice->Log();
  // A second user takes the same tunnel: no new attempt reaches the relay.
  EXPECT_EQ(UserRoundTrip(net, 64 << 10).first, "");
  const Count relay = net.Counter("relayed"), ab = net.Counter("atob"), ba = net.Counter("btoa"),
              ecn = net.Counter("marked");
  EXPECT_LT(relay.bytes - relayBefore.bytes, static_cast<int64_t>(kTotal / 8))
      << "the tunnel's bytes crossed the relay";
  EXPECT_GT(ab.bytes, static_cast<int64_t>(kTotal));
  EXPECT_GT(ba.bytes, static_cast<int64_t>(kTotal));
  EXPECT_EQ(ecn.packets, 0) << "ECN-marked datagrams";
  // The counter does see a marked datagram: its zero is not that of a rule that never matches.
  ASSERT_TRUE(SendMarkedDatagram(net.lanA, kRelayIP, 9));
  EXPECT_TRUE(WaitUntil([&] { return net.Counter("marked").packets == ecn.packets + 1; },
                        "the marked datagram to be counted"));

  const std::string relayLog = net.StopRelay();
  clients.Stop(net);
  EXPECT_EQ(CountLines(relayLog, "recv control NatHoleVisitor"), 2u)
      << "the pre-check and one exchange";
  EXPECT_EQ(CountLines(relayLog, "recv control NatHoleReport"), 1u);
  EXPECT_TRUE(HasLine(relayLog, {"recv control NatHoleReport", "\"success\":true"})) << relayLog;
  const std::string easy =
      base::Sprintf("nat type: %s, behavior: %s", Expected(Nat::kPreserving).type,
                    Expected(Nat::kPreserving).behavior);
  EXPECT_NE(clients.aliceLog.find(easy), std::string::npos) << clients.aliceLog;
  EXPECT_NE(clients.bobLog.find(easy), std::string::npos) << clients.bobLog;
}

INSTANTIATE_TEST_SUITE_P(Protocols, PunchThroughNATs, testing::Values("quic", "kcp"));

// Behind routers that pick random ports no hole opens: the user is handed to the stcp visitor
// once the fallback time has passed, long before the 20 s a user waits for a tunnel, and its
// bytes cross the relay.
TEST(FallbackBehindRandomNATs, UserIsServedThroughTheRelay) {
  if (!Reason().empty()) GTEST_SKIP() << "no test networks here: " << Reason();
  NatNet net(Nat::kRandom, Nat::kFullyRandom);
  ASSERT_TRUE(net.Up());
  ASSERT_TRUE(net.StartRelay());
  Clients clients;
  constexpr auto kFallback = 2000ms;
  ASSERT_TRUE(
      clients.Start(net, VisitorTables("quic", "fallbackTo = \"relayedv\"\nfallbackTimeoutMs = " +
                                                   std::to_string(kFallback.count()) + "\n")));

  constexpr size_t kTotal = 256 << 10;
  const Count relayBefore = net.Counter("relayed");
  auto [result, took] = UserRoundTrip(net, kTotal);
  EXPECT_EQ(result, "") << "bob:\n" << clients.bob->Log();
  EXPECT_GE(took, kFallback);
  EXPECT_LT(took, 20s);
  EXPECT_GT(net.Counter("relayed").bytes - relayBefore.bytes, static_cast<int64_t>(2 * kTotal));
  EXPECT_TRUE(WaitText(*clients.alice, "make hole error")) << clients.alice->Log();
  // A failed report leaves its "success" out.
  EXPECT_TRUE(net.WaitRelayText("recv control NatHoleReport")) << net.relayLog();

  const std::string relayLog = net.StopRelay();
  clients.Stop(net);
  // The open failed at the fallback time, and the stcp visitor's stream followed.
  EXPECT_NE(clients.bobLog.find("open tunnel error: open tunnel timeout"), std::string::npos)
      << clients.bobLog;
  EXPECT_TRUE(
      HasLine(relayLog, {"recv visitor NewVisitorConn", "\"proxy_name\":\"alice.relayed\""}))
      << relayLog;
  EXPECT_FALSE(HasLine(relayLog, {"recv control NatHoleReport", "\"success\":true"}));
  const std::string hard = "nat type: HardNAT, behavior: BehaviorPortChanged";
  EXPECT_NE(clients.aliceLog.find(hard), std::string::npos) << clients.aliceLog;
  EXPECT_NE(clients.bobLog.find(hard), std::string::npos) << clients.bobLog;
}

// stund, a server of the classic STUN: its answers carry MAPPED-ADDRESS and CHANGED-ADDRESS and
// no OTHER-ADDRESS, and discovery follows its changed address to a second answer.
TEST(ClassicStunServer, MappedAndChangedAddresses) {
  if (!Reason().empty()) GTEST_SKIP() << "no namespace here: " << Reason();
  Netns ns("stund");
  ASSERT_TRUE(ns.ok());
  TempDir dir;
  Process stund(ns.Exec({platform::tls::testpeer::FindProgram("stund"), "-h", "127.0.0.1", "-a",
                         "127.0.0.2"}),
                dir.path() + "/stund.log");
  ASSERT_TRUE(ns.Run([&] {
    ASSERT_TRUE(StunAnswers("127.0.0.1:3478")) << stund.Log();

    base::UDPConnPtr sock = base::ListenUDP("127.0.0.1:0").conn;
    base::UDPAddr server = *base::ParseIPPort("127.0.0.1:3478");
    auto tx = stun::NewBindingTransaction(&server);
    ASSERT_FALSE(sock->WriteTo(tx.transaction->MarshalBinary().bytes, server).err);
    std::vector<uint8_t> buf(2048);
    // fails only when closed or without deadlines
    (void)sock->SetReadDeadline(base::Now() + kWatchdog);
    base::UDPConn::ReadFromResult got = sock->ReadFrom(buf);
    ASSERT_FALSE(got.err) << got.err.Text();
    buf.resize(got.n);
    stun::ProcessResult r = tx.transaction->Process(buf, got.addr);
    ASSERT_TRUE(r.matched);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.mapped->String(), sock->LocalAddr().String());
    ASSERT_TRUE(r.other);
    EXPECT_EQ(r.other->String(), "127.0.0.2:3479");

    stun::Message m;
    ASSERT_FALSE(m.UnmarshalBinary(buf));
    std::optional<stun::AddressResult> plain;
    for (const stun::attributeValue& a : m.attributes) {
      EXPECT_NE(a.typ, 0x802C) << "an OTHER-ADDRESS";
      if (a.typ == 0x0001 && !plain) plain = stun::decodeAddress(a.value, nullptr);
    }
    ASSERT_TRUE(plain) << "no MAPPED-ADDRESS";
    ASSERT_FALSE(plain->err);
    EXPECT_EQ(plain->addr->String(), sock->LocalAddr().String());
    (void)sock->Close();  // nothing to do if closing fails

    nathole::DiscoverResult found = nathole::Discover({"127.0.0.1:3478"}, "");
    ASSERT_FALSE(found.err) << found.err.Text();
    ASSERT_EQ(found.addrs.size(), 2u);
    EXPECT_EQ(found.addrs[0], found.addrs[1]);
  }));
}

}  // namespace
}  // namespace qev::e2e
