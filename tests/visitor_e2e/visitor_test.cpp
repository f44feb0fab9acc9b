// Visitors end to end: two tunnel clients through the relay test peer, one ("alice") with a
// secret TCP and a secret UDP proxy in front of local echo services, the other ("bob") with an
// stcp and an sudp visitor of them. Round trips under every layer combination, refusals, a relay
// that never answers, a taken local port retried on the fake clock, UDP silence, configuration
// changes, handed connections, the visitor stream checked outside the project, and what is left
// after Close.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/net.h"
#include "client/proxy/testutil.h"
#include "client/visitor/manager.h"
#include "client/visitor/sudp.h"
#include "client/visitor/testutil.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"
#include "tools/clientrun/clientrun.h"

namespace qev::e2e {
namespace {

using client::proxy::testutil::EchoService;
using client::proxy::testutil::UDPEchoService;
using tools::relay::Faults;
using tools::relay::Relay;
namespace vtest = client::visitor::testutil;
using namespace std::chrono_literals;

struct Layers {
  bool enc = false, comp = false;
};

std::string LayerLines(const Layers& l) {
  return std::string("transport.useEncryption = ") + (l.enc ? "true" : "false") +
         "\ntransport.useCompression = " + (l.comp ? "true" : "false") + "\n";
}

// What the two clients are made with.
struct Setup {
  std::string wire = "v1";
  std::string codec;  // the relay's choice in v2
  bool mux = true;
  Layers proxy, visitor;
  std::string visitorSecret = "s3cret";
  std::string allowUsers = "[\"bob\"]";
  std::string serverName = "db";  // of the stcp visitor
};

// The relay, the local echo services, the proxy client and the visitor client, started.
class Peers {
 public:
  explicit Peers(Setup setup, base::Clock* visitorClock = nullptr)
      : setup_(std::move(setup)), host_(vtest::UniqueLoopbackHost()) {
    s_.wire = setup_.wire;
    s_.udp_codec = setup_.codec;
    s_.mux = setup_.mux;
    s_.proxy = false;
    relay_ = std::make_unique<Relay>(RelayOptionsFor(s_));
    ok_ = !relay_->Start();
    tcpPort_ = vtest::NextPort();
    udpPort_ = vtest::NextPort();
    proxies_ = std::make_unique<Client>(
        ProxyToml(), nullptr, [](client::ServiceOptions& o) { o.HandleWorkConnCb = nullptr; });
    visitors_ = std::make_unique<Client>(VisitorToml(setup_.visitor), visitorClock);
  }
  ~Peers() {
    visitors_.reset();
    proxies_.reset();
    relay_->Stop();
  }

  // Starts the proxy client, waits for both proxies, then starts the visitor client.
  bool Start(const vantik::log::logtest::Recorder& log) {
    if (!ok_) return false;
    proxies_->Start();
    if (!WaitLog(log, "[db] start proxy success") || !WaitLog(log, "[dns] start proxy success")) {
      return false;
    }
    visitors_->Start();
    return true;
  }

  std::string ProxyToml() const {
    ClientSettings s = s_;
    s.user = "alice";
    s.proxies = Table("proxies", "db", "stcp",
                      "localPort = " + std::to_string(tcp_.port()) + "\nsecretKey = \"s3cret\"\n" +
                          "allowUsers = " + setup_.allowUsers + "\n" + LayerLines(setup_.proxy)) +
                Table("proxies", "dns", "sudp",
                      "localPort = " + std::to_string(udp_.port()) + "\nsecretKey = \"s3cret\"\n" +
                          "allowUsers = " + setup_.allowUsers + "\n" + LayerLines(setup_.proxy));
    return ClientToml(relay_->Port(), s);
  }

  // The visitor client's text, with the visitors' layers `l`.
  std::string VisitorToml(const Layers& l, bool withTCP = true) const {
    ClientSettings s = s_;
    s.user = "bob";
    const std::string common = "serverUser = \"alice\"\nsecretKey = \"" + setup_.visitorSecret +
                               "\"\nbindAddr = \"" + host_ + "\"\n" + LayerLines(l);
    if (withTCP) {
      s.proxies += Table("visitors", "dbv", "stcp",
                         common + "serverName = \"" + setup_.serverName +
                             "\"\nbindPort = " + std::to_string(tcpPort_) + "\n");
    }
    s.proxies +=
        Table("visitors", "dnsv", "sudp",
              common + "serverName = \"dns\"\nbindPort = " + std::to_string(udpPort_) + "\n");
    return ClientToml(relay_->Port(), s);
  }

  std::string tcpAddr() const { return base::JoinHostPort(host_, std::to_string(tcpPort_)); }
  std::string udpAddr() const { return base::JoinHostPort(host_, std::to_string(udpPort_)); }
  Relay& relay() { return *relay_; }
  Client& visitors() { return *visitors_; }
  void StopVisitors() { visitors_.reset(); }

 private:
  static std::string Table(const std::string& array, const std::string& name,
                           const std::string& type, const std::string& lines) {
    return "\n[[" + array + "]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n" + lines;
  }

  Setup setup_;
  ClientSettings s_;
  const std::string host_;
  int tcpPort_ = 0, udpPort_ = 0;
  EchoService tcp_;
  UDPEchoService udp_;
  std::unique_ptr<Relay> relay_;
  bool ok_ = false;
  std::unique_ptr<Client> proxies_, visitors_;
};

// A local UDP user.
class UDPUser {
 public:
  UDPUser() : socket_(base::ListenUDP("127.0.0.1:0").conn) {}
  ~UDPUser() { (void)socket_->Close(); }  // nothing to do if closing fails
  void Send(const std::string& addr, std::string_view text) {
    // the reader checks what arrives
    (void)socket_->WriteTo(base::AsBytes(text), base::ResolveUDPAddr(addr).addr);
  }
  // The next datagram, or "" after `limit`.
  std::string Receive(base::Duration limit) {
    // fails only when closed or without deadlines
    (void)socket_->SetReadDeadline(base::Now() + limit);
    uint8_t buf[2048];
    base::UDPConn::ReadFromResult r = socket_->ReadFrom(buf);
    return r.err ? "" : std::string(base::AsString(std::span(buf, r.n)));
  }
  // Sends `text` until its echo comes back (a datagram may be lost); the echo or "".
  std::string Ask(const std::string& addr, std::string_view text) {
    for (int i = 0; i < 60; ++i) {
      Send(addr, text);
      for (std::string got = Receive(500ms); !got.empty(); got = Receive(100ms)) {
        if (got == text) return got;
      }
    }
    return "";
  }

 private:
  base::UDPConnPtr socket_;
};

struct LayerCase {
  std::string name;
  Setup setup;
};

class Reach : public testing::TestWithParam<LayerCase> {};

// Local users reach the secret TCP and UDP services through the visitors; two UDP users each
// hear only their own replies.
TEST_P(Reach, SecretTCPAndUDPServices) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  Peers peers(GetParam().setup);
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));

  EXPECT_EQ(EchoThrough(peers.tcpAddr(), "through the stcp visitor"), "through the stcp visitor");
  UDPUser a, b;
  EXPECT_EQ(a.Ask(peers.udpAddr(), "a: through the sudp visitor"), "a: through the sudp visitor");
  EXPECT_EQ(b.Ask(peers.udpAddr(), "b: me too"), "b: me too");
  for (int i = 0; i < 3; ++i) {
    a.Send(peers.udpAddr(), "a" + std::to_string(i));
    b.Send(peers.udpAddr(), "b" + std::to_string(i));
  }
  for (UDPUser* u : {&a, &b}) {
    const char mine = u == &a ? 'a' : 'b';
    for (std::string got = u->Receive(3s); !got.empty(); got = u->Receive(300ms)) {
      EXPECT_EQ(got[0], mine) << got;
    }
  }

  for (const msg::NewVisitorConn& m : peers.relay().ReceivedOf<msg::NewVisitorConn>()) {
    EXPECT_EQ(m.UseEncryption, GetParam().setup.visitor.enc);
    EXPECT_EQ(m.UseCompression, GetParam().setup.visitor.comp);
    EXPECT_TRUE(m.ProxyName == "alice.db" || m.ProxyName == "alice.dns") << m.ProxyName;
  }
  for (const tools::relay::VisitorInfo& v : peers.relay().VisitorConns()) {
    EXPECT_EQ(v.error, "") << v.proxy;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, Reach,
    testing::Values(LayerCase{"Plain", {}},
                    LayerCase{"Encrypted", {.proxy = {true, false}, .visitor = {true, false}}},
                    LayerCase{"Compressed", {.proxy = {false, true}, .visitor = {false, true}}},
                    LayerCase{"Both", {.proxy = {true, true}, .visitor = {true, true}}},
                    // The two sides differ: the relay re-keys and re-frames between them.
                    LayerCase{"V2BinaryMixedLayers",
                              {.wire = "v2",
                               .codec = "binary-v1",
                               .proxy = {false, true},
                               .visitor = {true, false}}}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  Setup setup;
  bool tcp;  // through the stcp visitor, else the sudp one
  std::string_view text;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// The relay refuses with its own text, which the visitor's warning carries.
TEST_P(Refusals, CarryTheRelaysText) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  const RefusalCase& c = GetParam();
  Peers peers(c.setup);
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  const std::string line = "start new visitor connection error: " + std::string(c.text);
  if (c.tcp) {
    EXPECT_NE(EchoThrough(peers.tcpAddr(), "refused"), "refused");
    EXPECT_TRUE(WaitLog(log.out(), "[dbv] dialRawVisitorConn error: " + line));
  } else {
    UDPUser u;
    u.Send(peers.udpAddr(), "refused");
    EXPECT_TRUE(WaitLog(log.out(), "[dnsv] newVisitorConn to qevs error: " + line));
  }
  std::vector<tools::relay::VisitorInfo> seen = peers.relay().VisitorConns();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].error, c.text);
}

INSTANTIATE_TEST_SUITE_P(All, Refusals,
                         testing::Values(RefusalCase{"WrongSecretKey",
                                                     {.visitorSecret = "guess"},
                                                     true,
                                                     tools::relay::kVisitorWrongKey},
                                         RefusalCase{"UserNotAllowed",
                                                     {.allowUsers = "[\"carol\"]"},
                                                     false,
                                                     tools::relay::kVisitorNotAllowed},
                                         RefusalCase{"UnknownProxy",
                                                     {.serverName = "nope"},
                                                     true,
                                                     tools::relay::kVisitorUnknownProxy}),
                         [](const auto& info) { return info.param.name; });

// A relay that never answers the announcement: the user connection ends after 10 s with an
// "i/o timeout" text, under the multiplexer too.
TEST(Visitor, AnUnansweredAnnouncementTimesOutAfterTenSeconds) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  Peers peers({});
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  Faults f;
  f.visitor_silent = true;
  peers.relay().SetFaults(f);
  const base::Time start = base::Now();
  EXPECT_NE(EchoThrough(peers.tcpAddr(), "unanswered"), "unanswered");
  EXPECT_GE(base::Now() - start, 9s);
  EXPECT_TRUE(WaitLog(log.out(),
                      "[dbv] dialRawVisitorConn error: read newVisitorConnRespMsg error: i/o "
                      "timeout"));
}

// A taken local port fails the start, is retried on each 10 s tick of the session's clock, and
// the visitor starts on the first tick after it is freed. Each step waits for the retry pass it
// caused: the ticker drops ticks a busy retry task misses, so steps must not outrun the passes.
TEST(Visitor, ATakenBindPortIsRetriedUntilFree) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  base::FakeClock clock(base::Now());
  Peers peers({}, &clock);
  base::ListenResult taken = base::ListenTCP(peers.tcpAddr());
  ASSERT_FALSE(taken.err);
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start error: "));
  EXPECT_EQ(CountLog(log.out(), "address already in use"), 1u);
  // After the login the retry ticker is the only timer of the visitor client's clock.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  for (size_t pass = 1; pass <= 2; ++pass) {
    clock.Advance(client::visitor::kCheckInterval);
    ASSERT_TRUE(WaitLog(log.out(), "try to start visitor [dbv]", pass));
    ASSERT_TRUE(WaitLog(log.out(), "address already in use", pass + 1));
  }
  EXPECT_EQ(CountLog(log.out(), "start visitor success"), 1u) << "the sudp visitor";

  (void)taken.listener->Close();  // nothing to do if closing fails
  clock.Advance(client::visitor::kCheckInterval);
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  EXPECT_EQ(CountLog(log.out(), "try to start visitor [dbv]"), 3u);
  EXPECT_EQ(EchoThrough(peers.tcpAddr(), "started at last"), "started at last");
}

// Relay silence past the sudp read limit ends the stream; the next datagram opens a new one.
TEST(Visitor, UDPSilencePastTheReadLimitOpensANewStream) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  client::visitor::SUDPTestHooks::SetReadTimeout(1s);
  struct Restore {
    ~Restore() {
      client::visitor::SUDPTestHooks::SetReadTimeout(client::visitor::kSUDPReadTimeout);
    }
  } restore;
  Peers peers({});
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  UDPUser u;
  ASSERT_EQ(u.Ask(peers.udpAddr(), "before"), "before");
  ASSERT_TRUE(WaitLog(log.out(), "[dnsv] read from workconn for user udp conn error: "));
  ASSERT_TRUE(WaitLog(log.out(), "[dnsv] sudp worker is closed"));
  EXPECT_EQ(u.Ask(peers.udpAddr(), "after"), "after");
  EXPECT_EQ(peers.relay().ReceivedOf<msg::NewVisitorConn>().size(), 2u);
}

// Loads `toml` as a configuration file and applies its proxies and visitors to the running
// client, as a reload does.
void ApplyVisitorToml(Peers& peers, const std::string& toml) {
  tools::clientrun::LoadResult loaded = tools::clientrun::LoadServiceOptions(toml);
  ASSERT_FALSE(loaded.err);
  auto [proxies, visitors, err] = loaded.options.ConfigSourceAggregator->Load();
  ASSERT_FALSE(err);
  config::CompleteVisitorConfigurers(visitors);
  ASSERT_FALSE(peers.visitors().service().UpdateAllConfigurer(proxies, visitors));
}

// A changed record restarts its visitor on the same port; a removed one stops listening.
TEST(Visitor, ConfigurationChangesRestartAndStopVisitors) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  Peers peers({});
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  ASSERT_EQ(EchoThrough(peers.tcpAddr(), "first"), "first");

  ApplyVisitorToml(peers, peers.VisitorToml({.comp = true}));
  EXPECT_TRUE(WaitLog(log.out(), "visitor removed: [dbv dnsv]"));
  EXPECT_TRUE(WaitLog(log.out(), "visitor added: [dbv dnsv]"));
  EXPECT_EQ(EchoThrough(peers.tcpAddr(), "compressed"), "compressed");
  EXPECT_TRUE(peers.relay().ReceivedOf<msg::NewVisitorConn>().back().UseCompression);

  ApplyVisitorToml(peers, peers.VisitorToml({.comp = true}, /*withTCP=*/false));
  EXPECT_TRUE(WaitLog(log.out(), "visitor removed: [dbv]"));
  base::ConnResult gone = base::DialTCP(peers.tcpAddr(), base::DialOptions{.timeout = 10s});
  EXPECT_TRUE(base::Is(gone.err, base::kErrConnRefused)) << gone.err.Text();
  UDPUser u;
  EXPECT_EQ(u.Ask(peers.udpAddr(), "kept"), "kept");
}

// What happens to the stcp visitor while a user connection is joined.
enum class Change { kChanged, kRemoved };

struct JoinedCase {
  std::string name;
  bool mux;
  Change change;
};

class JoinedConnections : public testing::TestWithParam<JoinedCase> {};

// A connection that the stcp visitor has joined keeps running when a reload changes or removes
// the visitor, with the multiplexer and without; the end of the client closes it.
TEST_P(JoinedConnections, OutliveTheirVisitor) {
  const JoinedCase& c = GetParam();
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  auto peers = std::make_unique<Peers>(e2e::Setup{.mux = c.mux});
  ASSERT_TRUE(peers->Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  base::ConnResult user = base::DialTCP(peers->tcpAddr(), base::DialOptions{.timeout = 10s});
  ASSERT_FALSE(user.err);
  ASSERT_EQ(vtest::Echo(user.conn, "joined"), "joined");

  switch (c.change) {
    case Change::kChanged:
      ApplyVisitorToml(*peers, peers->VisitorToml({.comp = true}));
      ASSERT_TRUE(WaitLog(log.out(), "visitor added: [dbv dnsv]"));
      EXPECT_EQ(EchoThrough(peers->tcpAddr(), "restarted"), "restarted");
      break;
    case Change::kRemoved:
      ApplyVisitorToml(*peers, peers->VisitorToml({}, /*withTCP=*/false));
      ASSERT_TRUE(WaitLog(log.out(), "visitor removed: [dbv]"));
      break;
  }
  EXPECT_EQ(vtest::Echo(user.conn, "still joined"), "still joined");

  peers.reset();
  uint8_t b;
  (void)user.conn->SetReadDeadline(base::Now() +
                                   20s);  // fails only when closed or without deadlines
  EXPECT_EQ(user.conn->Read(std::span(&b, 1)).err, base::kEOF);
}

INSTANTIATE_TEST_SUITE_P(All, JoinedConnections,
                         testing::Values(JoinedCase{"Changed", true, Change::kChanged},
                                         JoinedCase{"Removed", true, Change::kRemoved},
                                         JoinedCase{"ChangedWithoutMux", false, Change::kChanged},
                                         JoinedCase{"RemovedWithoutMux", false, Change::kRemoved}),
                         [](const auto& info) { return info.param.name; });

// Checks a captured encrypted visitor stream with Python's hashlib and cryptography: the
// announcement's sign key is MD5(secret + timestamp), and what follows it decrypts with
// AES-128-CFB under PBKDF2-HMAC-SHA1(secret, "vyq", 64, 16) to what the local user sent.
constexpr std::string_view kIndependentCheck = R"PY(
import hashlib, json, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
secret, sent = sys.argv[1].encode(), sys.argv[3].encode()
data = open(sys.argv[2], "rb").read()
assert data[0:1] == b"v", data[:1]
(length,) = struct.unpack(">Q", data[1:9])
announce = json.loads(data[9:9 + length])
want = hashlib.md5(secret + str(announce["timestamp"]).encode()).hexdigest()
assert announce["sign_key"] == want, (announce["sign_key"], want)
assert announce["proxy_name"] == "alice.db", announce
rest = data[9 + length:]
iv, body = rest[:16], rest[16:]
key = hashlib.pbkdf2_hmac("sha1", secret, b"vyq", 64, 16)
plain = Cipher(algorithms.AES(key), modes.CFB(iv)).decryptor().update(body)
assert plain == sent, plain
print("ok")
)PY";

TEST(Visitor, StreamChecksOutsideTheProject) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  Peers peers({.proxy = {true, false}, .visitor = {true, false}});
  ASSERT_TRUE(peers.Start(log.out()));
  ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
  const std::string sent = "checked outside";
  ASSERT_EQ(EchoThrough(peers.tcpAddr(), sent), sent);
  std::vector<tools::relay::VisitorInfo> seen = peers.relay().VisitorConns();
  ASSERT_EQ(seen.size(), 1u);
  // Wait until the relay is done with the stream, so that the capture is complete.
  for (base::Time until = base::Now() + 20s; !seen[0].closed && base::Now() < until;) {
    std::this_thread::sleep_for(5ms);
    seen = peers.relay().VisitorConns();
  }

  platform::tls::testpeer::TempDir dir;
  std::string script = dir.Write("check.py", std::string(kIndependentCheck));
  std::string stream =
      dir.Write("stream.bin", std::string(seen[0].captured.begin(), seen[0].captured.end()));
  std::string command = "/usr/bin/python3 " + script + " s3cret " + stream + " '" + sent + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

// A connection handed to the sudp visitor is closed; once the clients and the relay are gone,
// the counts of live tasks and open descriptors are back where they started.
TEST(Visitor, CloseLeavesNoTaskOrDescriptor) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  const size_t tasks = base::LiveTaskCount();
  const size_t fds = OpenDescriptors();
  {
    Peers peers({.proxy = {true, true}, .visitor = {true, true}});
    ASSERT_TRUE(peers.Start(log.out()));
    ASSERT_TRUE(WaitLog(log.out(), "start visitor success", 2));
    EXPECT_EQ(EchoThrough(peers.tcpAddr(), "tcp"), "tcp");
    UDPUser u;
    EXPECT_EQ(u.Ask(peers.udpAddr(), "udp"), "udp");

    auto [user, handed] = base::NewPipe();
    EXPECT_FALSE(
        client::ServiceTestHooks::TransferConn(peers.visitors().service(), "dnsv", handed));
    uint8_t b;
    (void)user->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
    EXPECT_EQ(user->Read(std::span(&b, 1)).err, base::kEOF);
    EXPECT_EQ(
        client::ServiceTestHooks::TransferConn(peers.visitors().service(), "nobody", handed).Text(),
        "visitor [nobody] not found");
  }
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks));
  for (base::Time until = base::Now() + 20s; OpenDescriptors() > fds && base::Now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

}  // namespace
}  // namespace qev::e2e
