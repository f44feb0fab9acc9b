/*
 * Exercises the launcher's logger and the writer beneath it: what gets printed, what the dashboard
 * learns from a line, and when a refused login raises the mismatch signal. A line takes two
 * separate paths, to the console output and to the active dashboard, so the tests check the output
 * and the dashboard status independently. Loggers and writers made in a test share the fixture's
 * signal, and most share its console, so the order of calls within a test matters.
 */
#include "internal/launcher/logwatch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/bytes.h"
#include "internal/launcher/console.h"
#include "internal/launcher/dashboard.h"
#include "internal/launcher/testutil.h"

namespace qev::launcher {
namespace {

using testutil::TestConsole;
namespace vlog = vantik::log;

class LogWatchTest : public ::testing::Test {
 protected:
  // Loggers made here share one console and one signal, so a refusal seen through one of them
  // counts for the whole test.
  std::shared_ptr<vlog::Logger> Logger(std::string_view level) {
    return NewLauncherLogger(level, t.console.get(), &signal);
  }
  // The dashboard has to be set on the console to receive lines, because the logger is given the
  // console and not the dashboard.
  std::shared_ptr<Dashboard> ActiveDashboard() {
    auto d = newDashboard("K", t.console.get(), nullptr, "");
    t.console->SetActiveDashboard(d);
    return d;
  }
  size_t Pending() { return signal.queue().Len(); }
  TestConsole t;
  AuthMismatchSignal signal;
};

// Level names are matched without regard to case, "trace" prints debug lines too, and an unknown
// or empty name behaves like "info".
TEST_F(LogWatchTest, LevelsPrinted) {
  struct Case {
    std::string level;
    bool debug_printed, info_printed;
  } cases[] = {{"DEBUG", true, true},
               {"verbose", false, true},
               {"", false, true},
               {"warn", false, false},
               {"trace", true, true}};
  for (const Case& c : cases) {
    // A fresh console for each case keeps an earlier case's lines from satisfying the search.
    TestConsole out;
    auto logger = NewLauncherLogger(c.level, out.console.get(), &signal);
    logger->Debugf("a debug line");
    logger->Infof("an info line");
    EXPECT_EQ(out.Out().find("[D] ") != std::string::npos, c.debug_printed) << c.level;
    EXPECT_EQ(out.Out().find("[I] ") != std::string::npos, c.info_printed) << c.level;
  }
  TestConsole out;
  NewLauncherLogger("info", out.console.get(), &signal)->Infof("x=%d", 1);
  std::string line = out.Out();
  // The caller field must name the file that called Infof, not the logger's own source.
  EXPECT_NE(line.find(" [I] [launcher/logwatch_test.cpp:"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("] x=1\n")) << "no colours: " << line;
}

// A text of the relay inside a log line can neither steer the terminal nor forge another line.
TEST_F(LogWatchTest, PrintedLinesAreTerminalSafe) {
  // The text holds an escape, a bell and a line feed. Each becomes one U+FFFD, so the forged entry
  // stays on the same line and the only line feed left is the logger's own.
  Logger("info")->Warnf("[game] start error: %s", "busy\x1b]0;owned\x07\n2026-01-01 [I] forged");
  std::string out = t.Out();
  EXPECT_NE(out.find("start error: busy\uFFFD]0;owned\uFFFD\uFFFD2026-01-01 [I] forged\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// The printing threshold does not limit the dashboard: at level "error" an info line changes the
// status while the output stays empty.
TEST_F(LogWatchTest, DashboardSeesInfoLinesAtEveryLevel) {
  auto dash = ActiveDashboard();
  auto logger = Logger("error");
  logger->Debugf("[game] start error: a debug detail");
  EXPECT_EQ(dash->status(), statusConnecting) << "debug lines are never watched";
  logger->Infof("[game] start proxy success");
  EXPECT_EQ(dash->status(), statusConnected);
  EXPECT_EQ(t.Out(), "") << "nothing below error is printed";
  logger->Errorf("boom");
  EXPECT_NE(t.Out().find("[E] "), std::string::npos);
}

TEST_F(LogWatchTest, RefusalRaisesOneSignalUntilCleared) {
  auto logger = Logger("error");
  // Three refusals in a row leave one pending signal, as the later ones find it already raised.
  for (int i = 0; i < 3; i++) {
    logger->Warnf("connect to server error: token in login doesn't match token from configuration");
  }
  EXPECT_EQ(Pending(), 1u);
  // Clearing allows the next refusal to raise again but leaves the queue as it is. The pending
  // entry is taken by hand below, so the next count can only come from the new line.
  signal.clear();
  EXPECT_EQ(Pending(), 1u) << "clear keeps a pending signal";
  signal.queue().TryRecv();
  logger->Warnf("token in login doesn't match token from configuration");
  EXPECT_EQ(Pending(), 1u) << "after clear, a new refusal raises again";
  // Unlike clear, reset also empties the queue, and it allows the next refusal to raise again.
  signal.reset();
  EXPECT_EQ(Pending(), 0u);
  logger->Warnf("token in login doesn't match token from configuration");
  EXPECT_EQ(Pending(), 1u);
}

TEST_F(LogWatchTest, MutedLinesGoToTheDashboardOnly) {
  auto dash = ActiveDashboard();
  // The writer is built directly so that the test can supply a complete line, with its time and
  // caller field.
  mismatchWriter w(t.console->out(), t.console.get(), &signal, vlog::kInfoLevel);
  t.console->SetOutputMuted(true);
  std::string line =
      "2026-01-01 00:00:00.000 [I] [client/control.cpp:1] [r] [game] start proxy success\n";
  base::IoResult r = w.WriteLog(base::AsBytes(line), vlog::kInfoLevel, base::Time{});
  // A muted line still reports its full length and no error, so the logger sees a normal write.
  EXPECT_EQ(r.n, line.size());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(dash->status(), statusConnected);
  EXPECT_EQ(t.Out(), "");

  // With muting off and no dashboard, a plain Write has to reach the output unchanged.
  t.console->SetOutputMuted(false);
  t.console->SetActiveDashboard(nullptr);
  (void)w.Write(base::AsBytes("plain chunk\n"));  // the reader checks what arrives
  EXPECT_EQ(t.Out(), "plain chunk\n");
}

TEST_F(LogWatchTest, LocalServiceLinesLeaveTheStateAlone) {
  auto dash = ActiveDashboard();
  mismatchWriter w(t.console->out(), t.console.get(), &signal, vlog::kInfoLevel);
  // The level passed is a warning whatever tag the text carries, so the outcome depends on the
  // text of the line.
  auto write = [&](std::string line) {
    line = "2026-01-01 00:00:00.000 " + line + "\n";
    // the test checks what follows
    (void)w.WriteLog(base::AsBytes(line), vlog::kWarnLevel, base::Time{});
  };
  // The tunnel is first connected. The two failures that follow come from proxy/ and health/ and
  // must not change that, while the later one from client/ must.
  write("[I] [client/control.cpp:9] [r] [game] start proxy success");
  write(
      "[W] [proxy/proxy.cpp:80] [r] [game] connect to local service [127.0.0.1:25565] error: "
      "dial tcp 127.0.0.1:25565: connect: connection refused");
  write("[W] [health/health.cpp:12] [r] [game] do one health check failed: i/o timeout");
  EXPECT_EQ(dash->status(), statusConnected);
  write("[W] [client/service.cpp:3] connect to server error: dial tcp: connection refused");
  EXPECT_EQ(dash->status(), statusDisconnected);

  // Only a caller field that starts with proxy/ or health/ counts as local. The same word later in
  // the path, as in client/proxy.cpp, or later in the message does not, and a line too short to
  // hold the field is not local either.
  struct Case {
    std::string line;
    bool local;
  } cases[] = {
      {"2026-01-01 00:00:00.000 [W] [proxy/tcp.cpp:1] x", true},
      {"2026-01-01 00:00:00.000 [I] [health/health.cpp:1] x", true},
      {"2026-01-01 00:00:00.000 [I] [client/proxy.cpp:1] x", false},
      {"2026-01-01 00:00:00.000 [I] [visitor/stcp.cpp:1] x", false},
      {"2026-01-01 00:00:00.000 [I] no caller field [proxy/x.cpp:1]", false},
      {"short", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalServiceLine(c.line), c.local) << c.line;
}

}  // namespace
}  // namespace qev::launcher
