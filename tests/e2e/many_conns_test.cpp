// Many public connections at once: a tunnel client holds 1,500 idle connections to its local
// service through the relay test peer (200 under the thread sanitizer), serves another request
// meanwhile, and once they are closed holds no more threads or descriptors than before them.
#include <gtest/gtest.h>

#ifdef __linux__
#include <dirent.h>
#endif

#include <vector>

#include "base/net.h"
#include "base/task.h"
#include "client/proxy/testutil.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using client::proxy::testutil::EchoService;
using namespace std::chrono_literals;

// The threads of this process, once those left waiting for a next task have ended.
size_t Threads() {
  base::EndIdleThreads();
  size_t n = 0;
#ifdef __linux__
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
#endif
  return n;
}

TEST(ManyConnections, IdleThousandsComeAndGoAndTheClientServesOn) {
  EchoService echo;
  ClientSettings s;
  s.proxy = false;
  s.proxies =
      "\n[[proxies]]\nname = \"game\"\ntype = \"tcp\"\nlocalPort = " + std::to_string(echo.port()) +
      "\n";
  TunnelOptions options;
  options.local_services = true;
  // The relay waits for each work connection as long as the test does: on a loaded machine the
  // last of 1,500 at once can take more than a relay's usual 10 s, and one given up would never
  // reach the service (the expiry has a test of its own).
  options.relay = [](tools::relay::Options& o) { o.public_wait = 300s; };
  Tunnel t(s, options);
  ASSERT_TRUE(t.StartUntil("[game] start proxy success"));
  const std::string addr = t.relay().PublicAddr("game");
  // The level: what the running tunnel holds once it has carried a connection.
  ASSERT_EQ(EchoThrough(addr, "warm"), "warm");
  ASSERT_TRUE(WaitUntil([&] { return echo.accepted == 1; }, "the first connection"));
  const size_t threads = Threads(), descriptors = OpenDescriptors();

#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps a trace per thread and runs out well before a few thousand.
  constexpr int kConns = 200;
#else
  constexpr int kConns = 1500;
#endif
  std::vector<base::ConnPtr> idle;
  idle.reserve(kConns);
  for (int i = 0; i < kConns; ++i) {
    base::ConnResult c = base::DialTCP(addr, base::DialOptions{.timeout = 30s});
    ASSERT_FALSE(c.err) << "connection " << i << ": " << c.err.Text();
    idle.push_back(c.conn);
  }
  // All of them reach the local service and stay there.
  ASSERT_TRUE(
      WaitUntil([&] { return echo.accepted == kConns + 1; }, "1,500 idle connections", 300s));
  EXPECT_EQ(EchoThrough(addr, "served meanwhile"), "served meanwhile");
  EXPECT_FALSE(t.client().Done());

  for (const base::ConnPtr& c : idle) (void)c->Close();  // nothing to do if closing fails
  idle.clear();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors; },
                        "the descriptors back at their level", 300s))
      << OpenDescriptors() << " open, " << descriptors << " before";
  EXPECT_TRUE(
      WaitUntil([&] { return Threads() <= threads; }, "the threads back at their level", 300s))
      << Threads() << " threads, " << threads << " before";
  EXPECT_FALSE(t.client().Done());
  EXPECT_EQ(EchoThrough(addr, "and after"), "and after");
}

}  // namespace
}  // namespace qev::e2e
