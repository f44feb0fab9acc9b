// The Windows program, qevc-launcher.exe, under Wine in a real terminal, against the same
// loopback peers as the Linux program and compared with it byte for byte where both write the
// same thing. scripts/wine-test.sh runs these cases with QEVC_LAUNCHER_EXE (the .exe) and
// QEV_WINE (wine64) set and its Wine prefix made; without them they are skipped.
#include "tests/launcher_e2e/fixture.h"

namespace qev::launcher_e2e {
namespace {

constexpr char kCopied[] = "✓ คัดลอก KEY แล้ว พร้อมนำไปวางบนเว็บไซต์";
constexpr char kCopyFailed[] = "คัดลอก KEY ไม่สำเร็จ";
constexpr char kOpened[] = "✓ เปิดเว็บ Corvanta แล้ว";
constexpr char kOpenFailed[] = "เปิดเว็บไซต์ไม่สำเร็จ";

// A frame with its elapsed time blanked: two runs in the same state differ only there.
std::vector<std::string> WithoutElapsed(const Frame& f) {
  std::vector<std::string> lines = f.lines;
  if (lines.size() > 1 && !f.elapsed.empty()) {
    size_t at = lines[1].find(f.elapsed);
    if (at != std::string::npos) lines[1].replace(at, f.elapsed.size(), "<elapsed>");
  }
  return lines;
}

class WindowsLauncherE2E : public LauncherE2E {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("QEVC_LAUNCHER_EXE");
    const char* wine = std::getenv("QEV_WINE");
    if (exe == nullptr || wine == nullptr) {
      GTEST_SKIP() << "QEVC_LAUNCHER_EXE and QEV_WINE are not set (scripts/wine-test.sh runs "
                      "these cases with the Windows build)";
    }
    exe_ = exe;
    wine_ = wine;
    LauncherE2E::SetUp();
  }

  // The .exe under Wine; by default the recording is what the program writes.
  Program Windows(bool record_stdout = true) const { return {{wine_, exe_}, record_stdout}; }
  static Program LinuxRecorded() { return {{QEVC_LAUNCHER_BIN}, true}; }

  std::string exe_, wine_;
};

TEST_F(WindowsLauncherE2E, DryRunPrintsTheLinuxProgramsBytes) {
  service_->SetTunnel("e2e-key-dry", R"({
    "serverAddr": "127.0.0.1", "serverPort": 7001, "auth": {"token": "s3cret"},
    "proxies": [
      {"name": "mc \"main\"", "type": "tcp", "localPort": 25565, "remotePort": 30001,
       "metas": {"device_key": "e2e-key-dry", "zone": "th\\1"}},
      {"name": "mc", "type": "udp", "localPort": 25565, "remotePort": 30001}
    ],
    "domain": "play.example.net", "bandwidthLimitMbps": 100})");
  std::string out[2];
  const Program programs[] = {LinuxRecorded(), Windows()};
  for (int i = 0; i < 2; i++) {
    auto term = Launch({"-key", "e2e-key-dry", "-dry-run"}, programs[i], i ? "win" : "linux");
    EXPECT_EQ(term->WaitExit(std::chrono::seconds(60)), 0) << term->Screen();
    out[i] = term->Output();
  }
  EXPECT_NE(out[0].find("auth.token = \"<redacted>\"\n"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], out[0]);
}

// A first run under Windows: it saves the generated KEY, logs in, carries a TCP connection and
// a datagram, and quits with Q; the Linux program, started on the same settings file, then
// draws the same connected frame.
TEST_F(WindowsLauncherE2E, FirstRunConnectsAndDrawsTheLinuxProgramsFrame) {
  auto win = Launch({}, Windows(), "win");
  Frame windows_frame = WaitConnected(*win);
  ASSERT_EQ(service_->GeneratedKeys().size(), 1u);
  std::string key = service_->GeneratedKeys()[0];
  EXPECT_EQ(ReadFile(ConfigPath()), "{\n  \"key\": \"" + key + "\"\n}\n");
  EXPECT_EQ(windows_frame.problems, "") << windows_frame.raw;
  EXPECT_EQ(windows_frame.key, key);
  EXPECT_EQ(WaitEchoTCP(public_port_, "over tcp"), "over tcp");
  EXPECT_EQ(EchoUDP(public_port_, "over udp"), "over udp");
  win->Type("q");
  EXPECT_EQ(win->WaitExit(), 0) << win->Screen();
  EXPECT_TRUE(WaitRefused(public_port_));

  auto linux = Launch({}, LinuxRecorded(), "linux");
  Frame linux_frame = WaitConnected(*linux);
  EXPECT_EQ(WithoutElapsed(windows_frame), WithoutElapsed(linux_frame))
      << "Windows:\n"
      << windows_frame.raw << "\nLinux:\n"
      << linux_frame.raw;
  linux->Type("q");
  EXPECT_EQ(linux->WaitExit(), 0);
}

// C and O act (Wine may lack a clipboard or a browser: then the failure notices show), and
// Ctrl+C ends the run with exit code 0.
TEST_F(WindowsLauncherE2E, KeysCopyAndOpenThenInterrupt) {
  auto term = Launch({"-key", KnownKey("e2e-key-win-keys")}, Windows());
  WaitConnected(*term);

  size_t mark = term->Output().size();
  term->Type("c");
  Frame f;
  EXPECT_TRUE(term->WaitFrame(
      [](const Frame& f) { return f.notice == kCopied || f.notice == kCopyFailed; }, &f, mark))
      << f.raw;
  mark = term->Output().size();
  term->Type("O");
  EXPECT_TRUE(term->WaitFrame(
      [](const Frame& f) { return f.notice == kOpened || f.notice == kOpenFailed; }, &f, mark))
      << f.raw;

  term->Key("C-c");
  EXPECT_EQ(term->WaitExit(), 0) << term->Screen();
  EXPECT_TRUE(WaitRefused(public_port_));
}

// On the console itself (UTF-16 output) the Thai status shows intact, and Q ends the run.
TEST_F(WindowsLauncherE2E, ConsoleShowsThaiText) {
  auto term = Launch({"-key", KnownKey("e2e-key-win-console")}, Windows(false));
  base::Time until = base::Now() + std::chrono::seconds(60);
  while (term->Screen().find(kConnected) == std::string::npos && base::Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(term->Screen().find(kConnected), std::string::npos) << term->Screen();
  term->Type("Q");
  EXPECT_EQ(term->WaitExit(), 0) << term->Screen();
}

}  // namespace
}  // namespace qev::launcher_e2e
