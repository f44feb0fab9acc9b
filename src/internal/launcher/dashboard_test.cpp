/*
 * Drives a `Dashboard` through its public methods and checks what it draws, which state it holds
 * and what it does to the console. Most checks need no running display: `Frame` builds the text on
 * demand, `FrameLines` cuts it into rows, and expectations address a row by its index. The tests
 * that call `start` cover the parts with tasks of their own, key reading and redrawing, so they
 * poll for up to about two seconds instead of expecting an immediate result. Time comes from a
 * fake clock, so elapsed times and notice expiry are exact.
 */
#include "internal/launcher/dashboard.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "internal/launcher/layout.h"
#include "internal/launcher/testutil.h"

namespace qev::launcher {
namespace {

using std::chrono::seconds;
using testutil::TestConsole;

constexpr char kSite[] = "https://site.example/dashboard/tunnels/new/";

// Takes a string, not a char, because a box-drawing sign such as "─" is several bytes in UTF-8 and
// `std::string(n, c)` can repeat only one byte.
std::string Rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

std::string Sp(int n) {
  return std::string(n, ' ');
}

// The lines of a frame between the cursor-home and erase-to-end sequences.
std::vector<std::string> FrameLines(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("\x1b[H"));
  EXPECT_TRUE(frame.ends_with("\x1b[J\n"));
  // Drops the 3 bytes of cursor-home and the 4 of erase-to-end with its line feed. A line feed
  // just before the erase sequence would show up as an extra empty last row.
  return base::Split(frame.substr(3, frame.size() - 3 - 4), "\n");
}

// The dashboard keeps plain pointers to `clock` and to the console in `t`. Both are fixture
// members, so they outlive the dashboards, which are locals of the test bodies.
class DashboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<Dashboard> Make(std::string key) {
    return newDashboard(std::move(key), t.console.get(), &clock, kSite);
  }
  base::FakeClock clock;
  TestConsole t;
};

// Widths are in columns, not bytes or code points. The three top boxes take 3 * (26 + 2) = 84 and
// the wide ones 82 + 2 = 84. The connecting text has 17 code points, of which 4 are marks drawn
// above a letter, so it fills 13 columns: 34 + 13 + 35 = 82. The clock sign counts as two columns:
// 10 + 5 + 11 = 26.
TEST_F(DashboardTest, GoldenFrameWhileConnecting) {
  auto d = Make("K3Y-EXAMPLE");
  d->SetEndpoints("127.0.0.1:25565", "tcp/udp", "play.example.net", 30001);
  std::string bottom = "└" + Rep("─", 82) + "┘";
  std::string blank = "│" + Sp(82) + "│";
  std::vector<std::string> want = {
      Rep("┌" + Rep("─", 26) + "┐", 3),
      "│" + Sp(6) + "quorvo v1.0.1" + Sp(7) + "││" + Sp(10) + "⏱ 0s" + Sp(11) +
          "││ TCP/UDP  127.0.0.1:25565 │",
      Rep("└" + Rep("─", 26) + "┘", 3),
      "┌ Tunnels " + Rep("─", 73) + "┐",
      blank,
      blank,
      blank,
      "│" + Sp(34) + "กำลังเชื่อมต่อ..." + Sp(35) + "│",
      blank,
      blank,
      bottom,
      "┌ Public Domain & Public Port " + Rep("─", 53) + "┐",
      "│ play.example.net" + Sp(59) + "30001 │",
      bottom,
      "",
      "┌ KEY (กด C เพื่อคัดลอก) " + Rep("─", 61) + "┐",
      "│" + Sp(35) + "K3Y-EXAMPLE" + Sp(36) + "│",
      bottom,
      "┌ วิธีใช้งาน " + Rep("─", 73) + "┐",
      "│1. กด C เพื่อคัดลอก KEY เต็ม" + Sp(58) + "│",
      "│2. กด O เพื่อเปิดเว็บ Corvanta แล้วเข้าสู่ระบบ" + Sp(44) + "│",
      "│3. ไปที่ Tunnels → เพิ่มทันเนล วาง KEY แล้วกด เชื่อมต่อ" + Sp(36) + "│",
      "│4. ตั้งค่าทันเนล แล้วกด ยืนยัน KEY และสร้างทันเนล" + Sp(42) + "│",
      blank,
      bottom,
      "",
      Sp(19) + "C  Copy KEY      O  Open Website      Q  Quit" + Sp(20),
  };
  std::vector<std::string> got = FrameLines(d->Frame());
  // Must stop the test on a mismatch, since the loop below indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i], want[i]) << "line " << i;
    // The separator rows between boxes are wholly empty, not padded to 84 columns.
    if (!got[i].empty()) {
      EXPECT_EQ(visibleWidth(got[i]), 84) << "line " << i;
    }
  }
}

TEST_F(DashboardTest, WaitingFrameAndMissingEndpoints) {
  auto d = Make("");
  std::vector<std::string> lines = FrameLines(d->Frame());
  // `rfind` gives the byte offset of the last border pair. Each "│" is 3 bytes, so adding 6 lands
  // on the first column inside the third box. With 25 blanks around the dash, centring puts the
  // odd one on the right: 12 and 13.
  EXPECT_EQ(lines[1].substr(lines[1].rfind("││") + 6), Sp(12) + "—" + Sp(13) + "│");
  EXPECT_EQ(lines[12], "│ —" + Sp(78) + "— │") << "no domain and no port";
  EXPECT_EQ(lines[16], "│" + Sp(40) + "—" + Sp(41) + "│") << "no KEY";

  d->SetEndpoints("127.0.0.1:1", "TCP", "d.example", 1);
  d->SetWaiting();
  lines = FrameLines(d->Frame());
  EXPECT_EQ(lines[7], "│" + Sp(30) + "กรุณาเปิดใช้งานจากหน้าเว็บ" + Sp(31) + "│");
  EXPECT_EQ(lines[12], "│" + Sp(82) + "│") << "the public row is empty while waiting";
  EXPECT_NE(lines[1].find("│" + Sp(12) + "—" + Sp(13) + "│"), std::string::npos)
      << "waiting forgets the endpoints";
}

TEST_F(DashboardTest, LongDomainLeavesOneBlankBeforeThePort) {
  auto d = Make("K");
  d->SetEndpoints("a:1", "", std::string(100, 'd'), 30001);
  std::string row = FrameLines(d->Frame())[12];
  // The port keeps its full width and the domain is cut: 82 columns less two edge blanks, the one
  // separating blank and 5 digits leave 74.
  EXPECT_EQ(row, "│ " + std::string(74, 'd') + " 30001 │");
  d->SetEndpoints("a:1", "", "d", 0);
  EXPECT_NE(FrameLines(d->Frame())[1].find("│" + Sp(11) + "a:1" + Sp(12) + "│"), std::string::npos)
      << "an address without a protocol stands alone";
}

TEST_F(DashboardTest, StateTransitions) {
  auto d = Make("K");
  d->SetConnectionFailed();
  EXPECT_EQ(d->status(), statusConnectFailed) << "never connected";
  d->SetConnected();
  clock.Advance(seconds(5));
  // Had this call restarted the time, the frame below would show 55s instead of 5 + 55 = 60
  // seconds, 1m00s.
  d->SetConnected();  // already connected: keeps its time
  d->SetConnecting();
  EXPECT_EQ(d->status(), statusConnected) << "connecting does not undo connected";
  clock.Advance(seconds(55));
  EXPECT_NE(FrameLines(d->Frame())[1].find("⏱ 1m00s"), std::string::npos);
  d->SetConnectionFailed();
  EXPECT_EQ(d->status(), statusDisconnected) << "lost after success";
  EXPECT_NE(FrameLines(d->Frame())[7].find("การเชื่อมต่อหลุด"), std::string::npos);
  d->SetWaiting();
  d->SetConnectionFailed();
  EXPECT_EQ(d->status(), statusConnectFailed) << "waiting forgets the connection";
  EXPECT_NE(FrameLines(d->Frame())[1].find("⏱ 1m00s"), std::string::npos)
      << "not connected: the time since creation";
  // 9 names no state, but the enum has a fixed underlying type, so the cast is well defined and
  // reaches the fallback text.
  EXPECT_EQ(StatusText(static_cast<dashStatus>(9)), "เชื่อมต่อไม่ได้");
}

TEST_F(DashboardTest, LogLinesSetTheState) {
  struct Step {
    std::string write;
    dashStatus after;
  } steps[] = {
      {"2026-01-01 00:00:00.000 [I] [client/service.cpp:1] login to server success, get run id "
       "[ab]\n",
       statusConnecting},
      {"[I] [ab] [game] START PROXY ", statusConnecting},  // split: nothing until the line feed
      {"SUCCESS\n", statusConnected},
      {"[W] [game] start error: dial tcp: connection refused\n", statusDisconnected},
      {"unrelated line\n", statusDisconnected},
  };
  // One dashboard serves all steps, so their order matters: the start error gives the disconnected
  // state only because the success line came before it. The upper-case success line also shows
  // that matching ignores case.
  auto d = Make("K");
  for (const Step& s : steps) {
    d->handleLog(base::AsBytes(s.write));
    EXPECT_EQ(d->status(), s.after) << s.write;
  }
}

TEST_F(DashboardTest, EndlessLogTextKeepsItsLast1024Bytes) {
  struct Case {
    size_t tail;  // bytes after the success text before the line feed
    dashStatus after;
  } cases[] = {{1005, statusConnected}, {1006, statusConnecting}};
  // "start proxy success" is 19 bytes. With a tail of 1005 it fits the kept 1024 exactly; with
  // 1006 its first letter is cut off and the line no longer matches.
  for (const Case& c : cases) {
    auto d = Make("K");
    // 8000 + 19 + tail bytes without a line feed: only the last 1024 stay.
    d->handleLog(
        base::AsBytes(std::string(8000, 'x') + "start proxy success" + std::string(c.tail, 'x')));
    d->handleLog(base::AsBytes("\n"));
    EXPECT_EQ(d->status(), c.after) << c.tail;
  }
}

TEST_F(DashboardTest, NotAConsoleNothingDrawn) {
  // Has to be set before `start`, which then leaves the output unmuted and the terminal mode
  // untouched.
  t.desktop.console = false;
  auto d = Make("K");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  d->start(ctx, [] {});
  EXPECT_FALSE(t.console->IsOutputMuted());
  t.console->Logln("[INFO] visible");
  d->SetConnected();
  d->stop();
  cancel();
  EXPECT_EQ(t.Out(), "[INFO] visible\n");
  EXPECT_EQ(t.desktop.terminal_enabled, 0);
}

TEST_F(DashboardTest, KeysOnAConsole) {
  auto d = Make("  K3Y  ");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> quits{0};
  // Runs on the key reader's task, hence the atomic counter. The callback only counts, and key
  // handling goes on after a quit key until `stop`.
  d->start(ctx, [&] { quits++; });
  EXPECT_TRUE(t.console->IsOutputMuted());
  EXPECT_EQ(t.desktop.terminal_enabled, 1);
  EXPECT_TRUE(t.Out().starts_with("\x1b[?25l\x1b[H"));

  // "x" has no action. The three quit keys come last, so once three quits are counted the copy and
  // open keys before them have been handled too.
  t.Type("cxoQq\x03");
  for (int i = 0; i < 2000 && quits < 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(quits, 3);
  {
    base::MutexLock lock(t.desktop.mu);
    EXPECT_EQ(t.desktop.copied, std::vector<std::string>{"K3Y"});
    EXPECT_EQ(t.desktop.opened, std::vector<std::string>{kSite});
  }
  EXPECT_NE(d->Frame().find("✓ เปิดเว็บ Corvanta แล้ว"), std::string::npos) << "the newer notice";
  clock.Advance(seconds(4));
  EXPECT_EQ(d->Frame().find("✓ เปิดเว็บ Corvanta แล้ว"), std::string::npos) << "expired";

  d->stop();
  cancel();
  EXPECT_FALSE(t.console->IsOutputMuted());
  EXPECT_EQ(t.desktop.terminal_restored, 1);
  EXPECT_TRUE(t.Out().ends_with("\x1b[?25h\n"));
}

TEST_F(DashboardTest, KeyActionFailuresAndEmptyKey) {
  {
    base::MutexLock lock(t.desktop.mu);
    t.desktop.copy_err = base::NewError("busy");
    t.desktop.open_err = base::NewError("no browser");
  }
  auto d = Make("K");
  // A null quit function is fine here because the copy and open keys do not call it. Without
  // `start` the key is handled in the test's own task, so the next `Frame` already shows the
  // notice.
  d->HandleKey('C', nullptr);
  EXPECT_NE(d->Frame().find("คัดลอก KEY ไม่สำเร็จ"), std::string::npos);
  d->HandleKey('o', nullptr);
  EXPECT_NE(d->Frame().find("เปิดเว็บไซต์ไม่สำเร็จ"), std::string::npos);

  auto empty = Make("   ");
  empty->HandleKey('c', nullptr);
  EXPECT_NE(empty->Frame().find("ไม่พบ KEY สำหรับคัดลอก"), std::string::npos);
  base::MutexLock lock(t.desktop.mu);
  // The one entry is the failed copy of "K" above, which the fake records although it returns an
  // error.
  EXPECT_EQ(t.desktop.copied.size(), 1u) << "an empty KEY never reaches the clipboard";
}

TEST_F(DashboardTest, RedrawsEverySecondAndOnChange) {
  auto d = Make("K");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  d->start(ctx, [] {});
  size_t first = t.out->writes().size();
  // Waits until the redraw task sleeps on the fake clock. Advancing earlier could pass before its
  // wait began, and the tick would then be missed.
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(1));
  for (int i = 0; i < 2000 && t.out->writes().size() == first; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(t.out->writes().size(), first);
  EXPECT_NE(t.out->last().find("⏱ 1s"), std::string::npos);
  // The clock stands still from here on, so the new frame can come only from the change itself,
  // not from the one-second tick.
  d->SetConnected();
  for (int i = 0; i < 2000 && t.out->last().find("เชื่อมต่อสำเร็จ") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(t.out->last().find("เชื่อมต่อสำเร็จ"), std::string::npos);
  // Here the context ends before `stop`, the reverse of the tests above; `stop` has to cope with a
  // redraw task that was already told to end.
  cancel();
  d->stop();
}

}  // namespace
}  // namespace qev::launcher
