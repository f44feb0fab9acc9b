// The launcher end-to-end fixture: the stand-in hosted service, the relay test peer (TLS with
// the test CA) and a local echo service on loopback, and the launcher program started in a
// real terminal against them. Which program runs is the fixture's `Program()`: the Linux build's
// launcher here, the Windows one under Wine in windows_test.cpp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/launcher/settings.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/launcher_e2e/terminal.h"
#include "tools/fakeservice/fakeservice.h"
#include "tools/relay/relay.h"

namespace qev::launcher_e2e {

namespace testpeer = platform::tls::testpeer;

inline constexpr char kRelayToken[] = "e2e-relay-token";
inline constexpr char kServerName[] = "relay.test";
inline constexpr char kDomain[] = "game.e2e.test";

inline const char kConnecting[] = "กำลังเชื่อมต่อ...";
inline const char kConnected[] = "เชื่อมต่อสำเร็จ";
inline const char kDropped[] = "การเชื่อมต่อหลุด";
inline const char kWaiting[] = "กรุณาเปิดใช้งานจากหน้าเว็บ";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A local service as a game server would be: TCP and UDP on one loopback port, both echoing.
// The TCP listener takes a free port; when its UDP twin is taken, it starts again on another.
class LocalService {
 public:
  LocalService() {
    for (int attempt = 0; attempt < 20 && !udp_; ++attempt) {
      tcp_ =
          std::make_unique<testpeer::LoopbackServer>([](base::ConnPtr c) { testpeer::Echo(*c); });
      udp_ = base::ListenUDP("127.0.0.1:" + std::to_string(tcp_->Port())).conn;
    }
    if (!udp_) return;
    udp_task_ = base::Go([udp = udp_] {
      uint8_t buf[2048];
      for (;;) {
        base::UDPConn::ReadFromResult r = udp->ReadFrom(buf);
        if (r.err) return;
        (void)udp->WriteTo(std::span(buf, r.n), r.addr);  // the reader checks what arrives
      }
    });
  }
  ~LocalService() {
    if (udp_) (void)udp_->Close();  // nothing to do if closing fails
    if (udp_task_.Joinable()) udp_task_.Join();
  }
  int Port() const { return tcp_->Port(); }
  bool UDPReady() const { return udp_ != nullptr; }

 private:
  std::unique_ptr<testpeer::LoopbackServer> tcp_;
  base::UDPConnPtr udp_;
  base::Task udp_task_;
};

// Sends `text` over TCP to 127.0.0.1:port and reads as many bytes back; the reply or the error.
inline std::string EchoTCP(int port, std::string_view text) {
  base::DialOptions dial;
  dial.timeout = std::chrono::seconds(10);
  base::ConnResult c = base::DialTCP("127.0.0.1:" + std::to_string(port), dial);
  if (c.err) return c.err.Text();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(20));
  if (base::Error err = base::WriteAll(*c.conn, base::AsBytes(text)).err) return err.Text();
  std::string got(text.size(), '\0');
  base::IoResult r =
      base::ReadFull(*c.conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  (void)c.conn->Close();  // nothing to do if closing fails
  return r.err ? r.err.Text() : got;
}

// EchoTCP until the echo comes back (a watchdog): a proxy is up on the relay a little after the
// dashboard shows the connected state, which it keeps while a tunnel is replaced.
inline std::string WaitEchoTCP(int port, std::string_view text) {
  base::Time until = base::Now() + std::chrono::seconds(30);
  for (;;) {
    std::string got = EchoTCP(port, text);
    if (got == text || base::Now() >= until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One datagram to 127.0.0.1:port and its answer (a few tries: the first may race the relay's
// work connection for the proxy).
inline std::string EchoUDP(int port, std::string_view text) {
  base::UDPConnResult u = base::DialUDP("127.0.0.1:" + std::to_string(port));
  if (u.err) return u.err.Text();
  std::string last;
  for (int attempt = 0; attempt < 15; attempt++) {
    (void)u.conn->Write(base::AsBytes(text));  // the reader checks what arrives
    // fails only when closed or without deadlines
    (void)u.conn->SetReadDeadline(base::Now() + std::chrono::seconds(2));
    uint8_t buf[2048];
    base::IoResult r = u.conn->Read(buf);
    if (!r.err) {
      (void)u.conn->Close();  // nothing to do if closing fails
      return std::string(reinterpret_cast<char*>(buf), r.n);
    }
    last = r.err.Text();
  }
  (void)u.conn->Close();  // nothing to do if closing fails
  return last;
}

// Whether a connection to 127.0.0.1:port is refused (the public listener is gone).
inline bool Refused(int port) {
  base::DialOptions dial;
  dial.timeout = std::chrono::seconds(5);
  base::ConnResult c = base::DialTCP("127.0.0.1:" + std::to_string(port), dial);
  if (!c.err) (void)c.conn->Close();  // nothing to do if closing fails
  return c.err && c.err.Text().find("connection refused") != std::string::npos;
}

inline bool WaitRefused(int port) {
  base::Time until = base::Now() + std::chrono::seconds(30);
  while (!Refused(port)) {
    if (base::Now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline std::function<bool(const Frame&)> StatusIs(std::string status) {
  return [status](const Frame& f) { return f.status == status; };
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TmuxPath().empty()) {
      GTEST_SKIP() << "tmux is not installed: these tests drive the launcher in a real terminal "
                      "(scripts/setup.sh installs it from scripts/packages-test.txt)";
    }
    const testpeer::PKI& pki = testpeer::TestPKI();
    ca_file_ = pki.ca_file;
    tools::relay::Options ro;
    ro.tls.enable = true;
    ro.tls.cert_file = pki.server_cert_file;
    ro.tls.key_file = pki.server_key_file;
    ro.token = kRelayToken;
    ro.quiet = true;
    ro.addr = relay_port_.Addr();
    relay_ = std::make_unique<tools::relay::Relay>(ro);
    ASSERT_FALSE(relay_->Start());
    ASSERT_TRUE(local_.UDPReady());
    public_port_ = public_.port();

    fakeservice::Options so;
    so.relay_addr = "127.0.0.1";
    so.relay_port = relay_->Port();
    so.relay_token = kRelayToken;
    so.tunnel_template = Tunnel(local_.Port(), public_port_, "both");
    service_ = std::make_unique<fakeservice::FakeService>(so);
    ASSERT_FALSE(service_->Start());

    // The stand-in browser records the address it is asked to open.
    std::string bin = dir_.path() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    std::string opener = bin + "/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << OpenedPath() << "'\n";
    ::chmod(opener.c_str(), 0700);
  }

  // The single-port form of a tunnel, as the service gives it, with the relay's settings.
  std::string Tunnel(int local_port, int public_port, std::string_view protocol,
                     std::string_view token = kRelayToken) const {
    return base::Sprintf(
        "{\"serverAddr\":\"127.0.0.1\",\"serverPort\":%d,\"auth\":{\"method\":\"token\","
        "\"token\":\"%s\"},\"subdomain\":\"game\",\"domain\":\"%s\",\"public_port\":%d,"
        "\"local_ip\":\"127.0.0.1\",\"local_port\":%d,\"protocol\":\"%s\","
        "\"bandwidthLimitMbps\":100}",
        relay_->Port(), token, kDomain, public_port, local_port, protocol);
  }

  std::string ConfigPath() const { return dir_.path() + "/launcher.json"; }
  std::string OpenedPath() const { return dir_.path() + "/opened"; }

  // A launcher program: its command line before the flags, and whether the terminal records
  // what it writes to standard output (instead of what the terminal shows).
  struct Program {
    std::vector<std::string> argv;
    bool record_stdout = false;
  };
  static Program LinuxProgram() { return {{QEVC_LAUNCHER_BIN}}; }

  // The launcher in a terminal, aimed at the stand-in service and the relay, with `extra` flags.
  // Terminals that run at the same time need their own `name` (a folder of the test's folder).
  std::unique_ptr<Terminal> Launch(std::vector<std::string> extra = {},
                                   const Program& program = LinuxProgram(),
                                   const std::string& name = "") {
    std::vector<std::string> argv = program.argv;
    std::vector<std::string> flags = {
        "-api",   service_->BaseURL(), "-config",  ConfigPath(), "-tls-ca",
        ca_file_, "-tls-server-name",  kServerName};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string dir = dir_.path();
    if (!name.empty()) {
      dir += "/" + name;
      ::mkdir(dir.c_str(), 0700);
    }
    const char* path = std::getenv("PATH");
    auto term = std::make_unique<Terminal>(
        dir, argv,
        std::vector<std::string>{"PATH=" + dir_.path() + "/bin:" + (path ? path : "/usr/bin")},
        program.record_stdout);
    EXPECT_TRUE(term->Start()) << term->Error();
    return term;
  }

  // A KEY the service knows, with a tunnel of the given protocol to the local service.
  std::string KnownKey(std::string key, std::string_view protocol = "tcp") {
    service_->SetTunnel(key, Tunnel(local_.Port(), public_port_, protocol));
    return key;
  }

  // Waits for the connected frame; fails the test with the last frame seen otherwise.
  Frame WaitConnected(Terminal& term, size_t from = 0) {
    Frame f;
    EXPECT_TRUE(term.WaitFrame(StatusIs(kConnected), &f, from)) << "last frame:\n"
                                                                << f.raw << "\nscreen:\n"
                                                                << term.Screen();
    return f;
  }

  testpeer::TempDir dir_;
  std::string ca_file_;
  LocalService local_;
  // The relay's port and the tunnel's public port: held by the test, so that nothing else takes
  // them while the relay is stopped or before it listens.
  testpeer::ReservedPort relay_port_, public_;
  int public_port_ = 0;
  std::unique_ptr<tools::relay::Relay> relay_;
  std::unique_ptr<fakeservice::FakeService> service_;
};

}  // namespace qev::launcher_e2e
