/*
 * Runs the plugin against a controller and observes it from the visitor's side, through the
 * connections it hands over and the lines it logs. A test makes a plugin, starts it, takes the
 * visitor's end with `Handed` and then closes that end or the plugin. Pauses pass only when the
 * test advances the fake clock, while the waits for log lines and connections run in real time
 * under a watchdog. `TearDown` closes what is left and expects the number of live tasks to return
 * to its starting value.
 */
#include "pkg/plugin/visitor/virtual_net.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "base/timer.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/xlog/xlog.h"
#include "pkg/vnet/controller.h"

namespace qev::plugin::visitor {
namespace {

using base::testutil::WaitUntil;
using namespace std::chrono_literals;

// Counts writes, not occurrences: a write that holds `text` twice adds one. The match is on a
// substring, so a short text also counts longer lines that contain it.
size_t Count(const vantik::log::logtest::Recorder& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& w : log.writes()) n += w.find(text) != std::string::npos;
  return n;
}

std::shared_ptr<config::v1::VirtualNetVisitorPluginOptions> Options(std::string dest) {
  auto o = std::make_shared<config::v1::VirtualNetVisitorPluginOptions>();
  o->Type = "virtual_net";
  o->DestinationIP = std::move(dest);
  return o;
}

// A plugin of visitor "v" on a controller without a device, its pauses on a fake clock; the
// connections it hands to the visitor arrive in `handed_`.
class VirtualNetVisitor : public testing::Test {
 protected:
  void TearDown() override {
    // The plugin is closed before the channel is drained. `Close` waits for the cycle task, so no
    // further connection can arrive behind the loop below.
    if (plugin_) (void)plugin_->Close();  // nothing to do if closing fails
    plugin_.reset();
    for (;;) {
      std::optional<base::ConnPtr> c = handed_.TryRecv();
      if (!c) break;
      (void)(*c)->Close();  // nothing to do if closing fails
    }
    EXPECT_TRUE(WaitUntil([&] { return base::LiveTaskCount() == tasks_; }, "tasks ended"));
  }

  PluginContext Context(bool withController = true) {
    auto xl = util::xlog::New();
    xl->AppendPrefix("v");
    return PluginContext{
        .Name = "v",
        .Ctx = util::xlog::NewContext(base::Background(), xl),
        .VnetController = withController ? ctl_ : nullptr,
        .SendConnToVisitor = [h = handed_](base::ConnPtr c) mutable { h.Send(std::move(c)); },
        .Clock = &clock_,
    };
  }
  // A failed assertion here leaves only this helper, not the calling test. A repeated call
  // replaces the previous plugin, so a test closes that one first.
  void Make(const std::string& dest = "10.0.0.2", bool withController = true) {
    CreateResult r = NewVirtualNetPlugin(Context(withController), Options(dest));
    ASSERT_FALSE(r.err) << r.err.Text();
    plugin_ = r.plugin;
  }
  // The visitor's end of the current cycle.
  std::shared_ptr<util::net::CloseNotifyConn> Handed() {
    std::optional<base::ConnPtr> c;
    base::Timer t = base::NewTimer(base::testutil::kWatchdog);
    // The timer turns a missing connection into a test failure instead of a hang; `c` stays empty
    // when it wins.
    base::Select(base::RecvCase(handed_, &c), base::RecvCase(t.C()));
    t.Stop();
    if (!c) {
      ADD_FAILURE() << "no connection handed to the visitor";
      return nullptr;
    }
    // The concrete type is needed for `CloseWithError`, by which a test makes a cycle end with a
    // reason.
    return std::dynamic_pointer_cast<util::net::CloseNotifyConn>(*c);
  }
  // The lines come from the cycle task, so a test has to wait for them. The condition is "at least
  // `n`"; exact counts are checked separately, once no more lines can come.
  bool WaitLog(std::string_view text, size_t n = 1) {
    return WaitUntil([&] { return Count(log_.out(), text) >= n; }, text);
  }

  // Declared first, so that it is read before the members below are built: members are initialised
  // in the order of their declaration.
  size_t tasks_ = base::LiveTaskCount();
  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  base::FakeClock clock_;
  vnet::ControllerPtr ctl_ = vnet::NewController({.Address = "10.0.0.1/24"});
  // Room for 16 connections, so the cycle task does not block in `Send` while a test is busy
  // elsewhere.
  base::Chan<base::ConnPtr> handed_{16};
  PluginPtr plugin_;
};

TEST_F(VirtualNetVisitor, RoutesTheDestinationAddressAlone) {
  // An IPv4 address gets a 32-bit prefix and an IPv6 address one of 128 bits. The IPv4-mapped form
  // in the last case is reduced to its IPv4 address, hence /32.
  struct Case {
    std::string dest, route;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::ffff:10.0.0.2", "10.0.0.2/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Make(c.dest);
    plugin_->Start();
    EXPECT_TRUE(
        WaitLog("starting VirtualNetPlugin for visitor [v], attempting to register "
                "routes for " +
                c.route));
    ASSERT_TRUE(Handed());
    (void)plugin_->Close();  // nothing to do if closing fails
  }
  // Three number groups are not an address, and a host name is refused rather than looked up.
  for (auto [dest, err] : {std::pair{"", "destinationIP is required"},
                           std::pair{"10.0.0", "invalid destination IP address [10.0.0]"},
                           std::pair{"host", "invalid destination IP address [host]"}}) {
    EXPECT_EQ(NewVirtualNetPlugin(Context(), Options(dest)).err.Text(), err);
  }
  // A missing record gives the same error as a record with an empty address.
  EXPECT_EQ(NewVirtualNetPlugin(Context(), nullptr).err.Text(), "destinationIP is required");
}

TEST_F(VirtualNetVisitor, PausesGrowWithFailuresInARowAndAPlainCloseResetsThem) {
  Make();
  plugin_->Start();
  // The steps take the error counter through 1, 2, 3, 4, 5, then 0 by the first plain close, 0
  // again, and back to 1.
  struct Step {
    bool failed;
    const char* line;  // logged at the close
    base::Duration pause;
  } steps[] = {
      {true, "(consecutive errors: 1): broken", 60s},
      {true, "(consecutive errors: 2): broken", 120s},
      {true, "(consecutive errors: 3): broken", 240s},
      {true, "(consecutive errors: 4): broken", 300s},
      {true, "(consecutive errors: 5): broken", 300s},
      {false, "connection closed normally for visitor [v], resetting error counter (was 5)", 10s},
      {false, "connection closed normally for visitor [v]", 10s},
      {true, "(consecutive errors: 1): broken", 60s},
  };
  size_t cycles = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    std::shared_ptr<util::net::CloseNotifyConn> conn = Handed();
    ASSERT_TRUE(conn);
    ++cycles;
    // Counted before the close, because some lines match more than once. The second plain close
    // waits for a text that the resetting line of the step before already contains, so it needs a
    // count of 2, not 1.
    const size_t seen = Count(log_.out(), s.line);
    const std::string waiting =
        base::Sprintf("waiting %v before attempting reconnection for visitor [v]...", s.pause);
    const size_t waited = Count(log_.out(), waiting);
    if (s.failed) {
      (void)conn->CloseWithError(base::NewError("broken"));  // nothing to do if closing fails
    } else {
      (void)conn->Close();  // nothing to do if closing fails
    }
    ASSERT_TRUE(WaitLog(s.line, seen + 1));
    ASSERT_TRUE(WaitLog(waiting, waited + 1));
    // The plugin logs the wait before it creates the timer. Without this the clock could advance
    // first, and the pause would then be measured from the later time.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    // One nanosecond short of the pause nothing may arrive; the last nanosecond then has to start
    // the next cycle.
    clock_.Advance(s.pause - 1ns);
    EXPECT_FALSE(handed_.TryRecv()) << "a cycle before the pause ended";
    clock_.Advance(1ns);
    EXPECT_TRUE(WaitLog("re-establishing virtual connection for visitor [v]...", cycles));
  }
  // The last cycle logs its start after the line above: wait for it, then count exactly.
  ASSERT_TRUE(WaitLog("attempting to register client route for visitor [v]", cycles + 1));
  // Eight closes make nine registrations, since the first cycle registers before any close.
  EXPECT_EQ(Count(log_.out(), "attempting to register client route for visitor [v]"), cycles + 1);
}

TEST_F(VirtualNetVisitor, CloseDuringAPauseEndsTheCycles) {
  Make();
  plugin_->Start();
  std::shared_ptr<util::net::CloseNotifyConn> conn = Handed();
  ASSERT_TRUE(conn);
  (void)conn->Close();  // nothing to do if closing fails
  ASSERT_TRUE(WaitLog("waiting 10s before attempting reconnection for visitor [v]..."));
  EXPECT_FALSE(plugin_->Close());
  // No wait is needed for this line: `Close` returns only after the cycle task has ended, so its
  // log is complete.
  EXPECT_EQ(Count(log_.out(), "VirtualNetPlugin reconnection delay interrupted for visitor [v]"),
            1u);
  // Far beyond the 10 s pause, so a cycle that was still pending would show up now.
  clock_.Advance(1h);
  EXPECT_FALSE(handed_.TryRecv());
  EXPECT_EQ(Count(log_.out(), "attempting to register client route for visitor [v]"), 1u);
}

TEST_F(VirtualNetVisitor, CloseWhileTheVisitorHoldsItsEndReleasesTheRoute) {
  Make();
  plugin_->Start();
  std::shared_ptr<util::net::CloseNotifyConn> conn = Handed();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(plugin_->Close());
  EXPECT_EQ(Count(log_.out(),
                  "VirtualNetPlugin run loop stopping for visitor [v] (context "
                  "cancelled while waiting)."),
            1u);
  EXPECT_EQ(Count(log_.out(), "closing VirtualNetPlugin for visitor [v]"), 1u);
  EXPECT_EQ(Count(log_.out(), "finished cleaning up connections during close for visitor [v]"), 1u);
  // The controller's end is closed: the visitor's end reads the end of the stream.
  uint8_t b[1];
  // fails only when closed or without deadlines
  (void)conn->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
  EXPECT_EQ(conn->Read(b).err, base::kEOF);
  (void)conn->Close();  // nothing to do if closing fails
}

// Close returns once the cycle task has ended and let go of the plugin; a plugin closed before
// its start starts no task.
TEST_F(VirtualNetVisitor, NoTaskOutlivesClose) {
  Make();
  plugin_->Start();
  std::shared_ptr<util::net::CloseNotifyConn> conn = Handed();
  ASSERT_TRUE(conn);
  // Once `plugin_` is reset, the cycle task is the one other possible owner, so the expiry shows
  // that its reference went before `Close` returned.
  std::weak_ptr<Plugin> weak = plugin_;
  EXPECT_FALSE(plugin_->Close());
  plugin_.reset();
  EXPECT_TRUE(weak.expired()) << "the cycle task held the plugin after Close";
  (void)conn->Close();  // nothing to do if closing fails
  // The task that reads the route's end is not the plugin's, and `Close` does not wait for it, so
  // the count may take a moment to settle.
  ASSERT_TRUE(WaitUntil([&] { return base::LiveTaskCount() == tasks_; }, "the route's read"));

  Make();
  EXPECT_FALSE(plugin_->Close());
  plugin_->Start();
  EXPECT_EQ(base::LiveTaskCount(), tasks_) << "a start after Close ran a task";
}

TEST_F(VirtualNetVisitor, WithoutAControllerNothingStarts) {
  Make("10.0.0.2", false);
  // `Start` must add no line. `Close` adds exactly two, its opening and its finishing line,
  // because there is no controller end to clean up.
  const size_t lines = log_.out().writes().size();
  plugin_->Start();
  EXPECT_EQ(base::LiveTaskCount(), tasks_);
  EXPECT_EQ(log_.out().writes().size(), lines);
  EXPECT_FALSE(plugin_->Close());
  EXPECT_EQ(log_.out().writes().size(), lines + 2);
  EXPECT_FALSE(handed_.TryRecv());
}

}  // namespace
}  // namespace qev::plugin::visitor
