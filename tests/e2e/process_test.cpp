// The relay test peer and the tunnel client as programs of their own: a relay process killed and
// started again mid-session, and qevc-run from a configuration file until it is told to stop, also
// while it still loads that file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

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
  relay.reset();
  ASSERT_TRUE(WaitLog(log.out(), "connect to server error: "));
  relay = StartRelayProcess(dir, port, "relay2.log");
  EXPECT_TRUE(WaitLog(log.out(), "[web] start proxy success", 2));
  EXPECT_EQ(CountLog(log.out(), "login to server success"), 2u);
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
