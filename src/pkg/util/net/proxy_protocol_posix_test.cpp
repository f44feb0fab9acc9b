#include "pkg/util/net/proxy_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/bytes.h"
#include "base/crypto/testutil.h"
#include "base/net.h"
#include "pkg/util/net/proxy_protocol_testutil.h"

extern char** environ;

namespace qev::util::net {
namespace {

using base::crypto::testutil::FromHex;
using platform::proxyproto::Transport;

using testutil::Header;
using testutil::Tcp;

// haproxy accepts the header on its frontend and describes the connection anew (as a version 1
// line) to the backend, which is this test: what it describes is what it parsed.
class Haproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/haproxy", X_OK) != 0) {
      GTEST_SKIP() << "haproxy is not installed (scripts/packages-test.txt lists it)";
    }
    base::ListenResult b = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(b.err);
    backend_ = b.listener;
    base::ListenResult probe = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(probe.err);
    front_ = probe.listener->Addr().String();
    (void)probe.listener->Close();  // nothing to do if closing fails
    char dir[] = "/tmp/qev-haproxy-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/haproxy.cfg")
        << "global\n  maxconn 64\n"
        << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
        << "  timeout server 30s\n"
        << "frontend in\n  bind " << front_ << " accept-proxy\n  default_backend out\n"
        << "backend out\n  server s " << backend_->Addr().String() << " send-proxy\n";
    std::string cfg = dir_ + "/haproxy.cfg";
    const char* argv[] = {"/usr/sbin/haproxy", "-db", "-f", cfg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (backend_) (void)backend_->Close();  // nothing to do if closing fails
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Sends header + "hello" through haproxy; returns what the backend receives.
  std::string Through(const std::vector<uint8_t>& header) {
    base::ConnResult c;
    for (int i = 0; i < 300; ++i) {  // haproxy starts in the background; a watchdog of 30 s
      c = base::DialTCP(front_);
      if (!c.err) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (c.err) return "dial: " + c.err.Text();
    std::vector<uint8_t> out = header;
    out.insert(out.end(), {'h', 'e', 'l', 'l', 'o'});
    (void)c.conn->Write(out);  // the reader checks what arrives
    base::ConnResult s = backend_->Accept();
    if (s.err) return "accept: " + s.err.Text();
    // fails only when closed or without deadlines
    (void)s.conn->SetReadDeadline(base::Now() + std::chrono::seconds(30));
    std::string got;
    uint8_t buf[256];
    while (!got.ends_with("hello")) {
      base::IoResult r = s.conn->Read(buf);
      got += base::AsString(std::span(buf, r.n));
      if (r.err) break;
    }
    (void)c.conn->Close();  // nothing to do if closing fails
    (void)s.conn->Close();  // nothing to do if closing fails
    return got;
  }

  base::ListenerPtr backend_;
  std::string front_;
  std::string dir_;
  pid_t pid_ = 0;
};

TEST_F(Haproxy, ParsesOurHeaders) {
  std::string port = front_.substr(front_.rfind(':') + 1);
  base::Addr dst = Tcp(front_);
  EXPECT_EQ(Through(Header(Tcp("192.0.2.10:5555"), dst, "v1")),
            "PROXY TCP4 192.0.2.10 127.0.0.1 5555 " + port + "\r\nhello");
  EXPECT_EQ(Through(Header(Tcp("192.0.2.11:6666"), dst, "v2")),
            "PROXY TCP4 192.0.2.11 127.0.0.1 6666 " + port + "\r\nhello");
  EXPECT_EQ(Through(Header(Tcp("[2001:db8::7]:7777"), dst, "v2")),
            "PROXY TCP6 2001:db8::7 ::ffff:127.0.0.1 7777 " + port + "\r\nhello");
  EXPECT_EQ(Through(Header(Tcp("[2001:db8::8]:8888"), dst, "v1")),
            "PROXY TCP6 2001:db8::8 ::ffff:127.0.0.1 8888 " + port + "\r\nhello");
}

}  // namespace
}  // namespace qev::util::net
