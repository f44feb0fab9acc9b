#include "pkg/util/net/dns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/net.h"

extern char** environ;

namespace qev::util::net {
namespace {

TEST(SetDefaultDNSAddress, ServerAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},        {"2001:db8::53", "[2001:db8::53]:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"}, {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"dns.example", "dns.example:53"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(dnsServerAddress(in), want) << in;
}

// Resolution through a dnsmasq on loopback that knows one name and forwards nothing.
TEST(SetDefaultDNSAddress, EveryResolutionAsksTheServer) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) {
    GTEST_SKIP() << "dnsmasq is not installed (scripts/packages.txt lists dnsmasq-base)";
  }
  base::UDPConnResult probe = base::ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(probe.err);
  std::string port = std::to_string(probe.conn->LocalAddr().Endpoint()->port);
  probe.conn->Close();
  std::string port_arg = "--port=" + port;
  const char* argv[] = {"/usr/sbin/dnsmasq",
                        "--keep-in-foreground",
                        "--no-resolv",
                        "--no-hosts",
                        "--listen-address=127.0.0.1",
                        "--bind-interfaces",
                        "--user=root",
                        "--pid-file",
                        "--address=/relay.test/127.0.0.77",
                        port_arg.c_str(),
                        nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  SetDefaultDNSAddress("127.0.0.1:" + port);
  base::ResolveResult r;
  for (int i = 0; i < 300; ++i) {  // dnsmasq starts in the background; a watchdog of 30 s
    r = base::ResolveHost(base::Background(), "relay.test");
    if (!r.err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.ips.size(), 1u);
  EXPECT_EQ(r.ips[0].String(), "127.0.0.77");
  EXPECT_EQ(base::ResolveHost(base::Background(), "192.0.2.1").ips[0].String(), "192.0.2.1");
  base::ResolveResult local = base::ResolveHost(base::Background(), "localhost");
  EXPECT_FALSE(local.err) << "the hosts file still answers: " << local.err.Text();
  base::ResolveResult missing = base::ResolveHost(base::Background(), "missing.test");
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(missing.err.Text().starts_with("lookup missing.test: ")) << missing.err.Text();
  base::ConnResult dialed = base::DialTCP("relay.test:9");
  EXPECT_TRUE(dialed.err);
  EXPECT_NE(dialed.err.Text().find("127.0.0.77"), std::string::npos)
      << "dials resolve through it too: " << dialed.err.Text();

  base::SetResolveHostHook(nullptr);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace qev::util::net
