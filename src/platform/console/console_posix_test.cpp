// The POSIX console layer against real descriptors: a pseudo-terminal for the terminal mode, fake
// helper programs on a private PATH for the clipboard and the browser, and real signals.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/console/clipboard_posix.h"
#include "platform/console/console.h"
#include "platform/console/spawn.h"

namespace qev::platform::console {
namespace {

// Puts `fd` in place of standard input while it lives.
class StdinSwap {
 public:
  explicit StdinSwap(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
  ~StdinSwap() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Pty {
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
};

// A fresh folder for fake helper programs and what they record.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "console-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

  // A shell script named `name` with the given body.
  void Script(const std::string& name, const std::string& body) {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(TerminalTest, KeyModeOnATerminalAndRestore) {
  Pty pty;
  struct termios before;
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  StdinSwap swap(pty.slave);
  EXPECT_TRUE(IsConsole());

  std::function<void()> restore = EnableTerminal();
  struct termios raw;
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ICANON, 0u);
  EXPECT_EQ(raw.c_lflag & ECHO, 0u);
  EXPECT_EQ(raw.c_iflag & IXON, 0u);
  EXPECT_NE(raw.c_lflag & ISIG, 0u) << "Ctrl+C must stay an interrupt";
  EXPECT_EQ(raw.c_cc[VMIN], 1);

  // One key arrives without Enter.
  ASSERT_EQ(::write(pty.master, "q", 1), 1);
  char c = 0;
  ASSERT_EQ(ReadStdin({reinterpret_cast<uint8_t*>(&c), 1}).n, 1u);
  EXPECT_EQ(c, 'q');

  restore();
  struct termios after;
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST(TerminalTest, PipeIsNoConsoleAndIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StdinSwap swap(fds[0]);
    EXPECT_FALSE(IsConsole());
    std::function<void()> restore = EnableTerminal();
    ASSERT_TRUE(restore);
    restore();
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ::close(fds[1]);
    uint8_t buf[8];
    EXPECT_EQ(ReadStdin(buf).n, 2u);
    EXPECT_TRUE(base::Is(ReadStdin(buf).err, base::kEOF));
  }
  ::close(fds[0]);
}

// /dev/null, as under a service manager, is a character device but no terminal: nobody can
// answer a prompt there.
TEST(TerminalTest, NullDeviceIsNoConsole) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  {
    StdinSwap swap(null_fd);
    EXPECT_FALSE(IsConsole());
  }
  ::close(null_fd);
}

TEST(ClipboardTest, HelperChosenByDisplay) {
  ScratchDir dir;
  for (const char* tool : {"wl-copy", "xclip", "xsel"}) {
    dir.Script(tool, std::string("echo \"$0 $*\" > '") + dir.path() + "/" + tool +
                         ".args'; cat > '" + dir.path() + "/" + tool + ".in'");
  }
  internal::ClipboardEnv env{dir.path(), "", ":0", -1};
  ASSERT_FALSE(internal::CopyToClipboardWith("คีย์ KEY", env));
  EXPECT_EQ(dir.Read("xclip.in"), "คีย์ KEY");
  EXPECT_NE(dir.Read("xclip.args").find("xclip -selection clipboard -in"), std::string::npos);
  EXPECT_EQ(dir.Read("wl-copy.in"), "") << "no Wayland display, so no wl-copy";

  env.wayland_display = "wayland-0";
  ASSERT_FALSE(internal::CopyToClipboardWith("W", env));
  EXPECT_EQ(dir.Read("wl-copy.in"), "W");
}

TEST(ClipboardTest, FailingHelperFallsThrough) {
  ScratchDir dir;
  dir.Script("xclip", "cat > /dev/null; exit 1");
  dir.Script("xsel", std::string("cat > '") + dir.path() + "/xsel.in'");
  internal::ClipboardEnv env{dir.path(), "", ":0", -1};
  ASSERT_FALSE(internal::CopyToClipboardWith("K", env));
  EXPECT_EQ(dir.Read("xsel.in"), "K");
}

TEST(ClipboardTest, TerminalSequenceWithoutHelpers) {
  Pty pty;
  ScratchDir empty;
  internal::ClipboardEnv env{empty.path(), "", "", pty.slave};
  ASSERT_FALSE(internal::CopyToClipboardWith("KEY", env));
  char buf[64];
  ssize_t n = ::read(pty.master, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\x1b]52;c;S0VZ\a");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  env.terminal_fd = fds[1];
  EXPECT_TRUE(base::Is(internal::CopyToClipboardWith("KEY", env), kErrClipboardWrite))
      << "a pipe is no terminal";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ClipboardTest, ZeroCharacterFailsBeforeAnyHelper) {
  ScratchDir dir;
  dir.Script("xclip", std::string("cat > '") + dir.path() + "/xclip.in'");
  internal::ClipboardEnv env{dir.path(), "", ":0", -1};
  EXPECT_TRUE(
      base::Is(internal::CopyToClipboardWith(std::string("a\0b", 3), env), kErrInvalidArgument));
  EXPECT_EQ(dir.Read("xclip.in"), "");
}

TEST(ClipboardTest, HangingHelperIsKilled) {
  ScratchDir dir;
  dir.Script("xclip", "exec sleep 60");
  internal::ClipboardEnv env{dir.path(), "", ":0", -1};
  EXPECT_TRUE(base::Is(internal::CopyToClipboardWith("K", env), kErrClipboardWrite));
}

TEST(SpawnTest, FindProgramOnPath) {
  ScratchDir dir;
  dir.Script("tool", "true");
  EXPECT_EQ(FindProgram("tool", "/nonexistent:" + dir.path()), dir.path() + "/tool");
  EXPECT_EQ(FindProgram("missing", dir.path()), "");
  EXPECT_EQ(FindProgram(dir.path() + "/tool", ""), dir.path() + "/tool");
}

// What a run reports once its program has ended: its output, its exit's failure before an input
// it did not read in full, and the context's end when it had to be killed.
TEST(SpawnTest, RunOutcomes) {
  // More than any socket buffer holds, so that a program that reads none of it is seen not to.
  const std::string big(8 << 20, 'x');
  struct Case {
    std::string script;
    std::optional<std::string_view> input;
    bool expired;  // the run's context ends before the program would
    std::string want_output;
    std::string want_err;
  };
  const Case cases[] = {
      {"cat", "KEY", false, "KEY", ""},
      {"true", big, false, "", "input not taken in full"},
      {"exit 4", big, false, "", "exit status 4"},
      {"echo partial; exit 3", std::nullopt, false, "partial\n", "exit status 3"},
      {"exec sleep 60", std::nullopt, true, "", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(
        base::Background(), c.expired ? std::chrono::milliseconds(50) : std::chrono::seconds(60));
    RunOptions options;
    options.input = c.input;
    options.capture_output = true;
    RunResult run = console::Run(ctx, "/bin/sh", {"sh", "-c", c.script}, options);
    cancel();
    EXPECT_EQ(run.output, c.want_output) << c.script;
    EXPECT_EQ(run.err.Text(), c.want_err) << c.script;
  }
}

// Sets PATH while it lives.
class PathSwap {
 public:
  explicit PathSwap(const std::string& path) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathSwap() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(BrowserTest, OpenerGetsTheAddressAsOneArgument) {
  ScratchDir dir;
  std::string out = dir.path() + "/opened";
  dir.Script("xdg-open", "printf '%s|%s' \"$#\" \"$1\" > '" + out + ".tmp'; mv '" + out +
                             ".tmp' '" + out + "'");
  {
    PathSwap path(dir.path() + ":/usr/bin:/bin");
    ASSERT_FALSE(OpenExternalURL("https://example.test/a b;$(x)"));
  }
  // The opener runs on its own; wait for its record (a watchdog, not a time assertion).
  for (int i = 0; i < 1000 && dir.Read("opened").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dir.Read("opened"), "1|https://example.test/a b;$(x)");
}

TEST(BrowserTest, MissingOpenerFails) {
  ScratchDir empty;
  PathSwap path(empty.path());
  base::Error err = OpenExternalURL("https://example.test/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("cannot open browser: ", 0), 0u) << err.Text();
}

TEST(SignalTest, InterruptsAreQueuedNotFatal) {
  base::Chan<int> signals = WatchShutdownSignals();
  EXPECT_EQ(WatchShutdownSignals(), signals);
  ::raise(SIGINT);
  std::optional<int> got = signals.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SIGINT);
  // Later signals fill the one slot and are dropped beyond it; the process lives on.
  ::raise(SIGTERM);
  ::raise(SIGINT);
  got = signals.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SIGTERM);
  EXPECT_LE(signals.Len(), 1u);
}

TEST(PathsTest, ExecutableAndConfigDir) {
  std::string exe = ExecutablePath();
  EXPECT_NE(exe.find("test_platform_console"), std::string::npos) << exe;
  std::string saved_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(UserConfigDir(), "/cfg");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UserConfigDir(), "/home/u/.config");
  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  }
}

}  // namespace
}  // namespace qev::platform::console
