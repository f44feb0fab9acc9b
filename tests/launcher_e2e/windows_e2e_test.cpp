// The Windows program, qevc-launcher.exe, under Wine in a real terminal, against the same
// loopback peers as the Linux program and compared with it byte for byte where both write the
// same thing. scripts/wine-test.sh runs these cases with QEVC_LAUNCHER_EXE (the .exe), QEV_WINE
// (wine64) and QEVC_CLIPBOARD_EXE (the Windows build's clipboard reader) set and its Wine prefix
// made; without the first two they are skipped.
#include <iostream>
#include <optional>

#include "base/strings.h"
#include "internal/launcher/layout.h"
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

// The dashboard as the console shows it: the screen's top 27 rows, each cut to the frame's 84
// columns (earlier output may stand to the right of a frame). tmux drops the blanks at the end of
// a row, which the keys row gets back. A console narrower than the terminal wraps the frame's
// rows, and they no longer parse.
Frame ScreenFrame(const std::string& screen) {
  std::vector<std::string> rows = base::Split(screen, "\n");
  if (rows.size() < 27) return ParseFrame(screen);
  rows.resize(27);
  for (std::string& row : rows) row = launcher::truncateText(row, 84);
  rows[26] = launcher::leftText(rows[26], 84);
  return ParseFrame(base::Join(rows, "\n") + "\n");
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

  // The text on the Windows clipboard, read through the Windows API by a program of the Windows
  // build under the same Wine; nothing when it could not be read.
  std::optional<std::string> WindowsClipboard() const {
    const char* reader = std::getenv("QEVC_CLIPBOARD_EXE");
    if (reader == nullptr) {
      ADD_FAILURE() << "QEVC_CLIPBOARD_EXE is not set (scripts/wine-test.sh sets it)";
      return std::nullopt;
    }
    int status = -1;
    std::string text = RunCapture({wine_, reader}, &status);
    if (status != 0) return std::nullopt;
    return text;
  }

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
    // A later flag wins: the server name in Thai reaches the text only through the command line.
    auto term = Launch({"-key", "e2e-key-dry", "-dry-run", "-tls-server-name", "รีเลย์.test"},
                       programs[i], i ? "win" : "linux");
    EXPECT_EQ(term->WaitExit(std::chrono::seconds(60)), 0) << term->Screen();
    out[i] = term->Output();
  }
  EXPECT_NE(out[0].find("auth.token = \"<redacted>\"\n"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("transport.tls.serverName = \"รีเลย์.test\"\n"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], out[0]);
}

// A first run under Windows: it saves the generated KEY (in a folder with a Thai name), logs
// in, carries a TCP connection and a datagram, and quits with Q; the Linux program, started on
// the same settings file, then draws the same connected frame.
TEST_F(WindowsLauncherE2E, FirstRunConnectsAndDrawsTheLinuxProgramsFrame) {
  std::string folder = dir_.path() + "/ผู้เล่น";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::vector<std::string> settings = {"-config", folder + "/launcher.json"};
  auto win = Launch(settings, Windows(), "win");
  Frame windows_frame = WaitConnected(*win);
  ASSERT_EQ(service_->GeneratedKeys().size(), 1u);
  std::string key = service_->GeneratedKeys()[0];
  EXPECT_EQ(ReadFile(folder + "/launcher.json"), "{\n  \"key\": \"" + key + "\"\n}\n");
  EXPECT_EQ(windows_frame.problems, "") << windows_frame.raw;
  EXPECT_EQ(windows_frame.key, key);
  EXPECT_EQ(WaitEchoTCP(public_port_, "over tcp"), "over tcp");
  EXPECT_EQ(EchoUDP(public_port_, "over udp"), "over udp");
  size_t mark = win->Output().size();
  win->Type("q");
  EXPECT_EQ(win->WaitExit(), 0) << win->Screen();
  // The cursor is shown again as the dashboard stops.
  EXPECT_NE(win->Output().find("\x1b[?25h", mark), std::string::npos);
  EXPECT_TRUE(WaitRefused(public_port_));

  auto linux = Launch(settings, LinuxRecorded(), "linux");
  Frame linux_frame = WaitConnected(*linux);
  EXPECT_EQ(WithoutElapsed(windows_frame), WithoutElapsed(linux_frame))
      << "Windows:\n"
      << windows_frame.raw << "\nLinux:\n"
      << linux_frame.raw;
  linux->Type("q");
  EXPECT_EQ(linux->WaitExit(), 0);
}

// C copies the KEY (read back through the Windows clipboard) and O opens the website (Wine hands
// the address to the desktop's opener, the stand-in one here); where Wine lacks either, the
// failure notice shows. Ctrl+C then ends the run with exit code 0.
TEST_F(WindowsLauncherE2E, KeysCopyAndOpenThenInterrupt) {
  std::string key = KnownKey("e2e-key-win-keys");
  auto term = Launch({"-key", key}, Windows());
  WaitConnected(*term);

  size_t mark = term->Output().size();
  term->Type("c");
  Frame f;
  EXPECT_TRUE(term->WaitFrame(
      [](const Frame& f) { return f.notice == kCopied || f.notice == kCopyFailed; }, &f, mark))
      << f.raw;
  if (f.notice == kCopied) {
    EXPECT_EQ(WindowsClipboard(), key);
  } else {
    std::cout << "note: Wine gave no clipboard: " << f.notice << "\n";
  }

  mark = term->Output().size();
  term->Type("O");
  EXPECT_TRUE(term->WaitFrame(
      [](const Frame& f) { return f.notice == kOpened || f.notice == kOpenFailed; }, &f, mark))
      << f.raw;
  if (f.notice == kOpened) {
    base::Time until = base::Now() + std::chrono::seconds(30);
    while (ReadFile(OpenedPath()).empty() && base::Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ReadFile(OpenedPath()), launcher::DefaultBuildSettings().WebsiteNewTunnelURL + "\n");
  } else {
    std::cout << "note: Wine started no browser: " << f.notice << "\n";
  }

  mark = term->Output().size();
  term->Key("C-c");
  EXPECT_EQ(term->WaitExit(), 0) << term->Screen();
  EXPECT_NE(term->Output().find("\nReceived shutdown signal, stopping...\n", mark),
            std::string::npos);
  EXPECT_NE(term->Output().find("\x1b[?25h", mark), std::string::npos);
  EXPECT_TRUE(WaitRefused(public_port_));
}

// On the console itself (UTF-16 output, a console as wide as the terminal's 100 columns) the
// dashboard shows whole: its rows unwrapped, the Thai texts intact. Q ends the run.
TEST_F(WindowsLauncherE2E, ConsoleShowsTheWholeDashboard) {
  std::string key = KnownKey("e2e-key-win-console");
  auto term = Launch({"-key", key}, Windows(false));
  Frame f;
  base::Time until = base::Now() + std::chrono::seconds(60);
  for (;;) {
    f = ScreenFrame(term->Screen());
    if ((f.status == kConnected && f.problems.empty()) || base::Now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(f.status, kConnected) << term->Screen();
  EXPECT_EQ(f.problems, "") << term->Screen();
  EXPECT_EQ(f.key, key);
  EXPECT_EQ(f.local, "TCP  127.0.0.1:" + std::to_string(local_.Port()));
  term->Type("Q");
  EXPECT_EQ(term->WaitExit(), 0) << term->Screen();
}

}  // namespace
}  // namespace qev::launcher_e2e
