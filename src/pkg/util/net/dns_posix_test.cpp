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

// A dnsmasq on loopback that knows one name and forwards nothing.
class Dnsmasq {
 public:
  ~Dnsmasq() { Stop(); }

  // Starts it on a free port, makes it the default DNS server and waits until it answers
  // `name`. A port can be taken by someone else between picking and binding it; dnsmasq then
  // exits, and it is started again on another port. A watchdog of about 30 s in all.
  base::ResolveResult StartAndResolve(const std::string& name) {
    base::ResolveResult r;
    r.err = base::NewError("dnsmasq did not start");
    for (int tries = 0, waits = 0; tries < 10 && waits < 300; ++tries) {
      std::string port = FreePort();
      if (port.empty() || !Spawn(port)) continue;
      SetDefaultDNSAddress("127.0.0.1:" + port);
      for (; waits < 300; ++waits) {
        r = base::ResolveHost(base::Background(), name);
        if (!r.err) return r;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // exited: its port was taken
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return r;
  }

  void Stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  // A loopback port free for UDP and TCP alike (dnsmasq binds both), or "".
  static std::string FreePort() {
    base::UDPConnResult udp = base::ListenUDP("127.0.0.1:0");
    if (udp.err) return "";
    std::string port = std::to_string(udp.conn->LocalAddr().Endpoint()->port);
    base::ListenResult tcp = base::ListenTCP("127.0.0.1:" + port);
    (void)udp.conn->Close();  // nothing to do if closing fails
    if (tcp.err) return "";
    (void)tcp.listener->Close();  // nothing to do if closing fails
    return port;
  }

  bool Spawn(const std::string& port) {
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
    return posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
  }

  pid_t pid_ = 0;
};

TEST(SetDefaultDNSAddress, EveryResolutionAsksTheServer) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) {
    GTEST_SKIP() << "dnsmasq is not installed (scripts/packages-test.txt lists dnsmasq-base)";
  }
  Dnsmasq dnsmasq;
  base::ResolveResult r = dnsmasq.StartAndResolve("relay.test");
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
}

}  // namespace
}  // namespace qev::util::net
