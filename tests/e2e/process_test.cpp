// The relay test peer and the tunnel client as programs of their own: a relay process killed and
// started again mid-session, and qevc-run from a configuration file until it is told to stop, also
// while it still loads that file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "base/testutil/udp_relay.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using platform::tls::testpeer::Process;
using platform::tls::testpeer::TempDir;
using tools::relay::Relay;
using namespace std::chrono_literals;

std::unique_ptr<Process> StartRelayProcess(const TempDir& dir, int port, const std::string& log) {
  auto p = std::make_unique<Process>(
      std::vector<std::string>{QEVS_RELAY_BIN, "--addr", "127.0.0.1:" + std::to_string(port),
                               "--token", std::string(kToken)},
      dir.path() + "/" + log);
  EXPECT_TRUE(platform::tls::testpeer::WaitForTCP(port)) << p->Log();
  return p;
}

TEST(Process, RelayKilledAndStartedAgain) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  TempDir dir;
  // Held through the relay's restart, so that nothing else takes the port meanwhile.
  platform::tls::testpeer::ReservedPort reserved;
  const int port = reserved.port();
  auto relay = StartRelayProcess(dir, port, "relay1.log");
  Client client(ClientToml(port, ClientSettings{}));
  client.Start();
  ASSERT_TRUE(WaitLog(log.out(), "[web] start proxy success"));
  // Each relay stops cleanly, with a client still logged in to it.
  EXPECT_EQ(relay->Stop(), 0) << relay->Log();
  relay.reset();
  ASSERT_TRUE(WaitLog(log.out(), "connect to server error: "));
  relay = StartRelayProcess(dir, port, "relay2.log");
  EXPECT_TRUE(WaitLog(log.out(), "[web] start proxy success", 2));
  EXPECT_EQ(CountLog(log.out(), "login to server success"), 2u);
  EXPECT_EQ(relay->Stop(), 0) << relay->Log();
}

// A local service that sends without end to whoever connects: a download through the tunnel,
// so that the client has bytes in flight whenever the relay goes.
class Source {
 public:
  Source() : listener_(base::ListenTCP("127.0.0.1:0").listener) {
    accepter_ = std::thread([this] {
      for (;;) {
        base::ConnResult accepted = listener_->Accept();
        if (accepted.err) return;
        base::MutexLock lock(mu_);
        conns_.push_back(accepted.conn);
        senders_.emplace_back([conn = accepted.conn] {
          const std::vector<uint8_t> chunk(16 * 1024, 'd');
          while (!conn->Write(chunk).err) {
          }
        });
      }
    });
  }
  ~Source() {
    (void)listener_->Close();  // nothing to do if closing fails
    accepter_.join();
    base::MutexLock lock(mu_);
    for (auto& c : conns_) (void)c->Close();  // nothing to do if closing fails
    for (auto& t : senders_) t.join();
  }
  int Port() const { return listener_->Addr().Endpoint()->port; }

 private:
  base::ListenerPtr listener_;
  std::thread accepter_;
  base::Mutex mu_;
  std::vector<base::ConnPtr> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> senders_ GUARDED_BY(mu_);
};

// A port that nothing uses right now, on loopback: bound and let go again.
// Starts a relay process on the transport, on 127.0.0.1:port (0: a port the system picks).
std::unique_ptr<Process> StartUdpRelayProcess(const TempDir& dir, const std::string& transport,
                                              int port, const std::string& log) {
  const auto& pki = platform::tls::testpeer::TestPKI();
  std::vector<std::string> argv = {
      QEVS_RELAY_BIN, "--addr", "127.0.0.1:" + std::to_string(port), "--token", std::string(kToken),
      "--transport",  transport};
  if (transport == "quic") {
    argv.insert(argv.end(),
                {"--tls", "--cert", pki.server_cert_file, "--key", pki.server_key_file});
  }
  auto p = std::make_unique<Process>(argv, dir.path() + "/" + log);
  EXPECT_TRUE(WaitUntil([&] { return p->Log().find("relay listening") != std::string::npos; },
                        "the relay to listen"))
      << p->Log();
  return p;
}

// The port of the address a relay process says it listens on; 0 when it has said none.
int ListeningPort(const Process& relay) {
  const std::string log = relay.Log();
  const std::string_view line = "relay listening on ";
  const size_t at = log.find(line);
  if (at == std::string::npos) return 0;
  const size_t end = log.find('\n', at);
  const std::string addr = log.substr(at + line.size(), end - at - line.size());
  base::PortResult port = base::ParsePort(base::SplitHostPort(addr).port);
  return port.err ? 0 : port.port;
}

// The relay killed outright and started again on its address while a download runs through a
// UDP transport, where no connection's end tells the client anything: the client learns from
// the network that its session is over (the dead relay's port refused what it resent, or the
// relay started again reset the QUIC connection it does not know) and logs in again, in place
// of waiting for a keep-alive to fail 30 s or more later.
TEST(Process, UdpRelayKilledMidDownloadIsFoundAgain) {
  struct Case {
    const char* name;
    const char* protocol;
    bool start_at_once;  // start the relay again before the client has noticed anything
    const char* cause;   // in the client's log
  };
  const Case cases[] = {
      {"kcp", "kcp", false, "connection refused"},
      {"quic", "quic", false, "the server's port refuses our packets"},
      {"quic, started again at once", "quic", true, "stateless reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::logtest::CapturedDefaultLogger log(base::Now());
    TempDir dir;
    Source source;
    platform::tls::testpeer::ReservedPort public_port;  // the relay's listener joins it
    auto relay = StartUdpRelayProcess(dir, c.protocol, 0, "relay1.log");
    const int port = ListeningPort(*relay);  // where it starts again
    ASSERT_NE(port, 0) << relay->Log();
    // Started again at once, the relay is reached through a forwarder that holds the client's
    // datagrams while it is down: the client meets the new relay, never a closed port.
    std::atomic<bool> down{false};
    std::optional<base::testutil::UdpRelay> forwarder;
    if (c.start_at_once) {
      forwarder.emplace(
          port, base::testutil::UdpRelay::Faults{},
          [&](std::vector<uint8_t>&, bool to_target) { return !(to_target && down); });
    }
    ClientSettings s;
    s.protocol = c.protocol;
    s.proxy = false;
    if (s.protocol == "quic") {
      s.tls = true;
      s.ca_file = platform::tls::testpeer::TestPKI().ca_file;
      s.server_name = "relay.test";
    }
    s.proxies = "\n[[proxies]]\nname = \"down\"\ntype = \"tcp\"\nlocalPort = " +
                std::to_string(source.Port()) +
                "\nremotePort = " + std::to_string(public_port.port()) + "\n";
    Client client(ClientToml(forwarder ? forwarder->Port() : port, s), nullptr,
                  [](client::ServiceOptions& o) { o.HandleWorkConnCb = nullptr; });
    client.Start();
    ASSERT_TRUE(WaitLog(log.out(), "[down] start proxy success")) << relay->Log();

    // A player downloads until the relay's end cuts it off.
    base::ConnResult player = base::DialTCP(public_port.Addr());
    ASSERT_FALSE(player.err) << player.err.Text();
    std::atomic<size_t> got{0};
    std::thread reader([&] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        base::IoResult r = player.conn->Read(buf);
        got += r.n;
        if (r.err) return;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return got > (1u << 20); }, "a MiB of the download"));

    down = true;
    relay->Kill();
    if (c.start_at_once) relay = StartUdpRelayProcess(dir, c.protocol, port, "relay2.log");
    down = false;
    // Well before the keep-alives: the multiplexer's pings every 30 s, QUIC's idle time-out 30 s.
    EXPECT_TRUE(WaitLog(log.out(), c.cause, 1, std::chrono::seconds(15)));
    if (!c.start_at_once) relay = StartUdpRelayProcess(dir, c.protocol, port, "relay2.log");
    EXPECT_TRUE(WaitLog(log.out(), "[down] start proxy success", 2, std::chrono::seconds(15)))
        << relay->Log();
    (void)player.conn->Close();  // nothing to do if closing fails
    reader.join();
  }
}

TEST(Process, QevcRunServesUntilStopped) {
  ClientSettings s;
  Relay relay(RelayOptionsFor(s));
  ASSERT_FALSE(relay.Start());
  TempDir dir;
  std::string toml = dir.Write("client.toml", ClientToml(relay.Port(), s));
  {
    Process client({QEVC_RUN_BIN, toml}, dir.path() + "/client.log");
    ASSERT_TRUE(relay.WaitPublicAddr("web")) << client.Log();
    EXPECT_TRUE(relay.WaitLiveSessions(1));
    // Built with sanitizers, a task that outlived the client would make this 1.
    EXPECT_EQ(client.Stop(), 0) << client.Log();
  }
  // It stopped gracefully: the proxy was withdrawn before the session ended.
  EXPECT_TRUE(relay.WaitLiveSessions(0));
  EXPECT_EQ(relay.ReceivedOf<msg::CloseProxy>().size(), 1u);
}

// A signal ends qevc-run while its configuration file is still being read. The read waits here
// for the lease that this test holds on the file: the system breaks a lease that its holder
// keeps only after lease-break-time (45 seconds by default), longer than the watchdog.
TEST(Process, QevcRunEndsOnASignalWhileItLoads) {
  TempDir dir;
  std::string toml = dir.Write("client.toml", ClientToml(1, ClientSettings{}));
  int held = ::open(toml.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The notice of a lease break is SIGIO to the holder, whose default action ends a process.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGIO, &ignore, &before);
  if (::fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    int err = errno;
    ::close(held);
    ::sigaction(SIGIO, &before, nullptr);
    GTEST_SKIP() << "no lease on a file here: " << std::strerror(err);
  }
  std::string log = dir.path() + "/client.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string bin = QEVC_RUN_BIN;
  char* argv[] = {bin.data(), toml.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Its open of the file begins to break the lease (which then only waits to be taken down).
  EXPECT_TRUE(WaitUntil([&] { return ::fcntl(held, F_GETLEASE) != F_WRLCK; },
                        "qevc-run to open its configuration file"));
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                         "qevc-run to end on SIGTERM while it loads");
  ::close(held);
  ::sigaction(SIGIO, &before, nullptr);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  // Ended before the client was made: it never tried to log in.
  EXPECT_EQ(out.find("login"), std::string::npos) << out;
}

}  // namespace
}  // namespace qev::e2e
