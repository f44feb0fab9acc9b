// What a flood of public connections or a shortage of threads and memory may do to a running
// tunnel client, each way out against the relay test peer: the bound of live work connections
// reached and left (a refused request is owed and answered once one ends), a session that
// cannot start its worker (it ends and the client logs in again), a proxy that cannot start its
// tasks (it alone fails to start), and an exception in a work connection's work (that connection
// alone ends); and the relay test peer, which gives up a public connection that waits too long.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/net.h"
#include "base/testutil/task_faults.h"
#include "client/proxy/testutil.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using client::proxy::testutil::EchoService;
using namespace std::chrono_literals;

// Makes the starts of tasks for `purpose` fail from now to the end of the scope.
class FailingStarts {
 public:
  FailingStarts(const char* purpose, size_t n) { base::testutil::FailTaskStartsFor(purpose, n); }
  ~FailingStarts() { base::testutil::FailTaskStarts(0); }
  FailingStarts(const FailingStarts&) = delete;
  FailingStarts& operator=(const FailingStarts&) = delete;
};

std::string GameProxy(int port) {
  return "\n[[proxies]]\nname = \"game\"\ntype = \"tcp\"\nlocalPort = " + std::to_string(port) +
         "\n";
}

// Connects to `addr` and sends `text`, leaving the connection open.
base::ConnPtr Open(const std::string& addr, std::string_view text) {
  base::ConnResult c = base::DialTCP(addr, base::DialOptions{.timeout = 30s});
  EXPECT_FALSE(c.err) << c.err.Text();
  if (c.err) return nullptr;
  EXPECT_FALSE(base::WriteAll(*c.conn, base::AsBytes(text)).err);
  return c.conn;
}

// Reads back `text` from `conn` (watchdog: 30 s); the text read, or the error's text.
std::string ReadBack(const base::ConnPtr& conn, size_t size) {
  (void)conn->SetReadDeadline(base::Now() + 30s);  // fails only when closed or without deadlines
  std::string got(size, '\0');
  base::IoResult r = base::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(got.data()), size));
  return r.err ? r.err.Text() : got;
}

// Three work connections at most: a fourth public connection is refused at once (no stream is
// opened for it) and waits at the relay; once one of the three ends, the refused request is
// answered and the fourth is carried, without the relay asking again.
TEST(RunningOut, WorkConnectionsBeyondTheBoundWaitUntilOneEnds) {
  EchoService echo;
  ClientSettings s;
  s.proxy = false;
  s.proxies = GameProxy(echo.port());
  TunnelOptions options;
  options.local_services = true;
  options.adjust = [](client::ServiceOptions& o) { o.MaxWorkConns = 3; };
  Tunnel t(s, options);
  ASSERT_TRUE(t.StartUntil("[game] start proxy success"));
  const std::string addr = t.relay().PublicAddr("game");

  std::vector<base::ConnPtr> held;
  for (const char* text : {"a", "b", "c"}) {
    held.push_back(Open(addr, text));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(ReadBack(held.back(), 1), text);
  }
  ASSERT_TRUE(WaitUntil([&] { return echo.accepted == 3; }, "three at the service"));
  base::ConnPtr fourth = Open(addr, "d");
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(WaitLog(t.log(), "refused a work connection: 3 live already"));
  EXPECT_EQ(echo.accepted, 3) << "the fourth reached the service while three were live";

  (void)held[0]->Close();  // nothing to do if closing fails
  EXPECT_EQ(ReadBack(fourth, 1), "d");
  EXPECT_TRUE(WaitUntil([&] { return echo.accepted == 4; }, "the fourth at the service"));
  EXPECT_FALSE(t.client().Done());
}

// The relay test peer gives up a public connection that no work connection takes in time, as a
// relay does: a work connection that comes later goes to a live one, not to one long closed.
TEST(RunningOut, RelayGivesUpAWaitingPublicConnectionAndCarriesTheNext) {
  EchoService echo;
  ClientSettings s;
  s.proxy = false;
  s.proxies = GameProxy(echo.port());
  s.extra = "transport.poolCount = 0\n";  // nothing owed: a refused request stays refused
  TunnelOptions options;
  options.local_services = true;
  options.adjust = [](client::ServiceOptions& o) { o.MaxWorkConns = 1; };
  options.relay = [](tools::relay::Options& o) { o.public_wait = 300ms; };
  Tunnel t(s, options);
  ASSERT_TRUE(t.StartUntil("[game] start proxy success"));
  const std::string addr = t.relay().PublicAddr("game");
  base::ConnPtr held = Open(addr, "a");
  ASSERT_TRUE(held);
  EXPECT_EQ(ReadBack(held, 1), "a");
  base::ConnPtr refused = Open(addr, "b");
  ASSERT_TRUE(refused);
  EXPECT_NE(ReadBack(refused, 1), "b") << "carried beyond the bound";
  (void)held->Close();  // nothing to do if closing fails
  EXPECT_EQ(EchoThrough(addr, "c"), "c");
}

// A session whose worker cannot start ends at once, as a lost one does: the client logs in
// again and its proxy is registered and carries connections.
TEST(RunningOut, SessionThatCannotStartItsWorkerEndsAndTheClientLogsInAgain) {
  FailingStarts failing("control session", 1);
  Tunnel t;
  ASSERT_TRUE(t.StartUntil());
  EXPECT_GE(CountLog(t.log(), "control session ends: cannot start a task"), 1u);
  EXPECT_GE(CountLog(t.log(), "login to server success"), 2u);
  EXPECT_EQ(EchoThrough(t.relay().PublicAddr("web"), "x"), "x");
}

// A proxy whose status loop cannot start fails alone with a start error; the other proxy of the
// session registers and carries connections.
TEST(RunningOut, ProxyThatCannotStartFailsAlone) {
  FailingStarts failing("proxy", 1);  // the first proxy of the list
  EchoService echo;
  ClientSettings s;
  s.proxy = false;
  s.proxies =
      GameProxy(echo.port()) +
      "\n[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = " + std::to_string(echo.port()) +
      "\n";
  TunnelOptions options;
  options.local_services = true;
  Tunnel t(s, options);
  ASSERT_TRUE(t.StartUntil());
  EXPECT_TRUE(WaitLog(t.log(), "[game] start error: cannot start a task"));
  EXPECT_EQ(EchoThrough(t.relay().PublicAddr("web"), "x"), "x");
  EXPECT_EQ(t.relay().PublicAddr("game"), "") << "the failed proxy was registered";
  EXPECT_FALSE(t.client().Done());
}

// An exception thrown while a work connection is served ends that connection alone: it is closed
// and reported, and the next connection is carried.
TEST(RunningOut, ExceptionInAWorkConnectionsWorkEndsItAlone) {
  ClientSettings s;
  TunnelOptions options;
  options.adjust = [](client::ServiceOptions& o) {
    client::HandleWorkConnFunc echo = o.HandleWorkConnCb;
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    o.HandleWorkConnCb = [echo, thrown](const config::v1::ProxyBaseConfig& cfg, base::ConnPtr conn,
                                        const msg::StartWorkConn& m) {
      if (!thrown->exchange(true)) throw std::runtime_error("boom");
      return echo(cfg, std::move(conn), m);
    };
  };
  Tunnel t(s, options);
  ASSERT_TRUE(t.StartUntil());
  const std::string addr = t.relay().PublicAddr("web");
  base::ConnPtr first = Open(addr, "x");
  ASSERT_TRUE(first);
  EXPECT_NE(ReadBack(first, 1), "x") << "the connection whose work threw was carried";
  EXPECT_TRUE(WaitLog(t.log(), "refused a work connection: exception: boom"));
  EXPECT_EQ(EchoThrough(addr, "y"), "y");
  EXPECT_FALSE(t.client().Done());
}

}  // namespace
}  // namespace qev::e2e
