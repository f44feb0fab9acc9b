// The supervisor against the stand-in service, with scripted tunnel clients, on a fake clock.
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "base/task.h"
#include "internal/launcher/launcher_testutil.h"
#include "internal/launcher/layout.h"

namespace qev::launcher {
namespace {

using fakeservice::Reply;
using fakeservice::Route;
using std::chrono::seconds;

// The result passes from the run's task to the test through a plain field: the task writes it last
// and the test reads it only after the join, so it needs no lock. Tests wait for an output line, a
// request count or a started client before they act, because the run goes on at its own pace on
// another task.
class SupervisorTest : public testutil::LauncherFixture {
 protected:
  // Starts Run on a task of its own.
  void Start(Config c) {
    launcher = Make(std::move(c));
    auto [ctx, cancel_fn] = base::WithCancel(base::Background());
    cancel = cancel_fn;
    // The task keeps its own copy of the context, since the local one is gone when Start returns.
    // It also uses the fixture through `this`, so it must be joined before the fixture is
    // destroyed.
    runner = base::Go([this, ctx = ctx] { result = launcher->Run(ctx); });
  }
  // May be called again after the run has ended: the join is then skipped and the stored result
  // returned.
  base::Error Finish() {
    if (runner.Joinable()) runner.Join();
    return result;
  }
  base::Error Quit() {
    cancel();
    return Finish();
  }
  // A failed ASSERT leaves the test body early with the run still going, so it is cancelled and
  // joined here, before the members it uses are destroyed. `cancel` is empty when no run was
  // started.
  void TearDown() override {
    if (cancel) cancel();
    if (runner.Joinable()) runner.Join();
  }
  // The 30-second ticker and the heartbeat ticker: armed once the run's tasks are going.
  void AwaitRunTimers() { ASSERT_TRUE(clock.BlockUntilWaiters(2)); }
  dashStatus Status() { return LauncherTestAccess::Dash(*launcher)->status(); }
  // Polls in real time, for at least ten seconds before giving up, and leaves the fake clock alone
  // so that waiting for a status cannot fire a timer.
  bool WaitStatus(dashStatus want) {
    for (int i = 0; i < 10000 && Status() != want; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Status() == want;
  }

  std::unique_ptr<Launcher> launcher;
  base::CancelFunc cancel;
  base::Task runner;
  base::Error result;
};

// Only the remote port varies: the same port gives an identical text, another port a changed one.
std::string TunnelWithPort(int port) {
  return base::Sprintf(
      R"({"serverAddr":"127.0.0.1","auth":{"token":"T"},
          "proxies":[{"name":"game","type":"tcp","localPort":25565,"remotePort":%d}]})",
      port);
}

TEST_F(SupervisorTest, BlankTokenEndsAtOnce) {
  Config c = MakeConfig();
  // A token of nothing but spaces counts as missing, and the run ends before a single request is
  // made.
  c.AppVerificationToken = "  ";
  Start(c);
  EXPECT_TRUE(base::Is(Finish(), errTokenNotConfigured));
  EXPECT_EQ(Finish().Text(), "APP_VERIFICATION_TOKEN is not configured");
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(SupervisorTest, QuitWhileTheFirstConfigurationIsAwaited) {
  // The clock is not moved in this test, so the run is still waiting for its first configuration
  // when Quit cancels it. Being cancelled there is a normal end, not an error.
  service.Script(Route::kConfig, std::vector<Reply>(10, Reply{503, ""}));
  Start(MakeConfig());
  ASSERT_TRUE(WaitOutput("[WARN] Cannot fetch config: API error 503 (retrying in 1s)"));
  EXPECT_FALSE(Quit());
  EXPECT_EQ(factory.Count(), 0u);
}

TEST_F(SupervisorTest, FirstTunnelRunsUntilQuit) {
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  auto tunnel = factory.WaitStarted(0);
  ASSERT_TRUE(WaitOutput("[INFO] SSE connected"));
  ASSERT_TRUE(service.WaitCount(Route::kHeartbeat, 1));
  EXPECT_EQ(LinesFrom("[INFO] Tunnel configured").at(0),
            "[INFO] Tunnel configured: name=game, remote_port=30001, protocol=tcp");
  EXPECT_NE(t.Out().find("[INFO] Starting qevc...\n"), std::string::npos);
  std::string frame = LauncherTestAccess::Dash(*launcher)->Frame();
  EXPECT_NE(frame.find("TCP  127.0.0.1:25565"), std::string::npos);
  EXPECT_NE(frame.find(" play.example.net "), std::string::npos);
  EXPECT_EQ(Status(), statusConnecting);
  EXPECT_NE(factory.configs().at(0).toTOML("relay.test").find("auth.token = \"T\"\n"),
            std::string::npos);

  // The end of the run ends the client (its context is a child of the run's); Run waits for it.
  EXPECT_FALSE(Quit());
  EXPECT_TRUE(tunnel->ended.IsClosed());
  EXPECT_EQ(t.Out().find("exited"), std::string::npos) << "a stopped client is not restarted";
}

TEST_F(SupervisorTest, QuickExitsAreRestartedThreeTimes) {
  // Set before Start, so that the first client fails as well as the restarted ones.
  factory.ExitAtOnce(base::NewError("boom"));
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  for (int n = 1; n <= 3; n++) {
    ASSERT_TRUE(
        WaitOutput(base::Sprintf("[WARN] Restarting qevc in %ds (attempt %d/3)...\n", 2 * n, n)));
    // The third waiter is the restart wait, beside the two tickers. Moving the clock before it is
    // armed would start its count from the later time, and it would never come due.
    ASSERT_TRUE(clock.BlockUntilWaiters(3));
    clock.Advance(seconds(2 * n));
  }
  EXPECT_EQ(Finish().Text(), "qevc exited 3 times without recovering");
  // One first start and three restarts, after waits of 2, 4 and 6 seconds, make four clients; the
  // fourth exit finds no attempt left and ends the run.
  EXPECT_EQ(factory.Count(), 4u);
  EXPECT_EQ(Occurrences(t.Out(), "[WARN] qevc exited: boom\n"), 4);
}

TEST_F(SupervisorTest, ALongRunStartsAFreshCount) {
  factory.ExitAtOnce(base::NewError("boom"));
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  ASSERT_TRUE(WaitOutput("[WARN] Restarting qevc in 2s (attempt 1/3)...\n"));
  // Clients made from now on keep running until told to end. This comes before the clock moves,
  // because the move starts the second client.
  factory.ExitAtOnce(std::nullopt);
  ASSERT_TRUE(clock.BlockUntilWaiters(3));
  clock.Advance(seconds(2));
  auto second = factory.WaitStarted(1);
  // Time moves only after the second client has started, so the 31 seconds count as its running
  // time. Its exit is then attempt 1 again, with the 2-second wait, instead of attempt 2 with 4
  // seconds.
  clock.Advance(seconds(31));
  second->Exit(base::Error());
  ASSERT_TRUE(WaitOutput("[WARN] qevc exited unexpectedly\n"));
  // The same line was already printed for the first client, so the wait is for its second
  // occurrence.
  ASSERT_TRUE(WaitOutput("[WARN] Restarting qevc in 2s (attempt 1/3)...\n", 2));
  EXPECT_EQ(t.Out().find("attempt 2/3"), std::string::npos);
  EXPECT_FALSE(Quit());
}

TEST_F(SupervisorTest, OnlyAChangedTextReplacesTheClient) {
  service.SetTunnel("K1", TunnelWithPort(30001));
  Start(MakeConfig());
  auto first = factory.WaitStarted(0);
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  service.PushEvent("K1", "config_update", "{}");
  // The second fetch must be answered with the old text before the tunnel is changed below;
  // otherwise it could already carry port 30002 and the unchanged case would go untested.
  ASSERT_TRUE(service.WaitCount(Route::kConfig, 2));

  service.SetTunnel("K1", TunnelWithPort(30002));
  service.PushEvent("K1", "tunnel_created", "");
  auto second = factory.WaitStarted(1);
  ASSERT_TRUE(WaitOutput("[INFO] qevc restarted with new config"));
  // The list starts at the first event and is compared whole: one stop and one start, both after
  // the port changed. The blank fields in its first line come from the event's empty `{}`.
  EXPECT_EQ(LinesFrom("[INFO] SSE: Config update"),
            (std::vector<std::string>{
                "[INFO] SSE: Config update - localIP=, localPort=0, protocol=",
                "[INFO] SSE: Tunnel created",
                "[INFO] Tunnel configured: name=game, remote_port=30002, protocol=tcp",
                "[INFO] Stopping qevc...",
                "[INFO] Starting qevc...",
                "[INFO] qevc restarted with new config",
            }))
      << "the same configuration again printed nothing";
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(factory.configs().at(1).Proxies.at(0).RemotePort, 30002);
  EXPECT_FALSE(Quit());
}

TEST_F(SupervisorTest, AChangeDuringARestartWaitEndsThatGeneration) {
  factory.ExitAtOnce(base::NewError("boom"));
  service.SetTunnel("K1", TunnelWithPort(30001));
  Start(MakeConfig());
  ASSERT_TRUE(WaitOutput("[WARN] Restarting qevc in 2s (attempt 1/3)...\n"));
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  // The replacement must keep running, so this is set before the event that leads to it.
  factory.ExitAtOnce(std::nullopt);
  service.SetTunnel("K1", TunnelWithPort(30002));
  service.PushEvent("K1", "config_update", "{}");
  factory.WaitStarted(1);
  ASSERT_TRUE(clock.BlockUntilWaiters(3));
  // Passes the 2 seconds the first client's restart was waiting for. If that generation were still
  // alive, a third client would be made here and the count below would be 3.
  clock.Advance(seconds(2));
  EXPECT_FALSE(Quit());
  EXPECT_EQ(factory.Count(), 2u) << "the old generation was not restarted";
  EXPECT_EQ(factory.configs().at(1).Proxies.at(0).RemotePort, 30002);
}

TEST_F(SupervisorTest, DeletedDeviceWaitsForTheNextTunnel) {
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  auto first = factory.WaitStarted(0);
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  // The tunnel goes before the event is sent, so a fetch caused by the event cannot find it again.
  service.RemoveTunnel("K1");
  service.PushEvent("K1", "device_deleted", R"({"reason":"removed"})");
  ASSERT_TRUE(WaitOutput("[INFO] Stopping qevc..."));
  EXPECT_TRUE(WaitStatus(statusWaiting));
  // The client has ended before its counters are read. The drain is compared in nanoseconds: 500
  // ms is 500,000,000.
  first->ended.Wait();
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(first->last_drain_ns, std::chrono::nanoseconds(std::chrono::milliseconds(500)).count());

  service.SetTunnel("K1", kTunnel);
  service.PushEvent("K1", "tunnel_created", "");
  factory.WaitStarted(1);
  EXPECT_FALSE(Quit());
  // Neither the stop after the deletion nor the one at the end is reported as an exit of the
  // client.
  EXPECT_EQ(t.Out().find("qevc exited"), std::string::npos);
}

TEST_F(SupervisorTest, WaitingScreenReturnsAfterAFailedFetch) {
  // A KEY the service knows but that has no tunnel yet: the run waits instead of failing.
  service.AddKey("K1");
  Start(MakeConfig());
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  EXPECT_TRUE(WaitStatus(statusWaiting));
  // Scripts a single failure; the fetch after it gets the service's ordinary answer again.
  service.Script(Route::kConfig, {{503, ""}});
  service.PushEvent("K1", "config_update", "{}");
  ASSERT_TRUE(WaitOutput("[WARN] Could not fetch tunnel config: API error 503\n"));
  EXPECT_TRUE(WaitStatus(statusConnectFailed));
  service.PushEvent("K1", "tunnel_created", "");
  EXPECT_TRUE(WaitStatus(statusWaiting)) << "the service answers \"no tunnel\" again";

  // A tick finds the tunnel that was created meanwhile.
  service.SetTunnel("K1", kTunnel);
  // Both tickers must be armed before the clock moves, or the 30-second tick would be missed. No
  // event is sent for this tunnel, so the tick has to find it.
  AwaitRunTimers();
  clock.Advance(seconds(30));
  factory.WaitStarted(0);
  EXPECT_FALSE(Quit());
}

TEST_F(SupervisorTest, RefusedTokenEndsTheRunOnce) {
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  factory.WaitStarted(0);
  // Repeated notices must give one message and one end of the run.
  for (int i = 0; i < 3; i++) mismatch.notify();
  EXPECT_TRUE(base::Is(Finish(), errAuthRejected));
  EXPECT_EQ(Occurrences(t.Out(),
                        "[ERROR] qevs rejected the auth token; refusing to reconnect "
                        "without authentication (check the QEV server token "
                        "configuration)\n"),
            1);
}

TEST_F(SupervisorTest, RefusedCommandLineToken) {
  service.SetTunnel("K1", kTunnel);
  Config c = MakeConfig();
  c.Token = "cli";
  // The override mark selects the error that names the `-token` flag in place of the general one.
  c.TokenOverride = true;
  Start(c);
  factory.WaitStarted(0);
  mismatch.notify();
  EXPECT_EQ(Finish().Text(), "qevs rejected the auth token supplied with -token");
}

TEST_F(SupervisorTest, KeyRefusedOnAFetchEndsTheRun) {
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  factory.WaitStarted(0);
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  // A 401 on a later fetch ends the run, unlike the 503 above, which only prints a warning.
  service.Script(Route::kConfig, {{401, ""}});
  service.PushEvent("K1", "plan_update", R"({"bandwidthLimitMbps":100})");
  EXPECT_TRUE(base::Is(Finish(), errInvalidKey));
  EXPECT_NE(t.Out().find("[WARN] KEY rejected by API; stopping and waiting for a new KEY...\n"),
            std::string::npos);
}

TEST_F(SupervisorTest, FailedFirstStartEndsTheRun) {
  factory.FailWith(base::NewError("bad proxy type"));
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  // The run ends without the clock being moved, so a client that cannot be made is not retried
  // after a wait, as one that exits is.
  EXPECT_EQ(Finish().Text(), "failed to create qevc service: bad proxy type");
  EXPECT_EQ(Status(), statusConnectFailed);
}

TEST_F(SupervisorTest, AClientThatDoesNotStopIsWaitedFor) {
  factory.IgnoreStop(true);
  service.SetTunnel("K1", kTunnel);
  Start(MakeConfig());
  auto stubborn = factory.WaitStarted(0);
  AwaitRunTimers();
  cancel();
  ASSERT_TRUE(WaitOutput("[INFO] Stopping qevc..."));
  // Other timers end on their own meanwhile, so the stop's wait is found by moving time on
  // until it has passed.
  for (int i = 0; i < 5000 && t.Out().find("did not stop") == std::string::npos; i++) {
    clock.Advance(seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitOutput("[WARN] qevc did not stop in time\n"));
  // The client ignores its stop, so it is let go by hand before the run is joined.
  stubborn->Exit(base::Error());
  EXPECT_FALSE(Finish());
}

// What the service sends reaches the console disarmed: no terminal sequence, bell or line break
// of its texts survives in the messages or in the frames, and the frame's boxes stay aligned.
TEST_F(SupervisorTest, HostileTextsReachTheConsoleDisarmed) {
  // In a raw literal the backslashes stay as written; they are JSON escapes and become control
  // characters only when the configuration is parsed.
  const std::string hostile_tunnel = R"({"serverAddr":"127.0.0.1","auth":{"token":"T"},
      "proxies":[{"name":"game\r\n[INFO] forged","type":"tcp","localIP":"127.0.0.1\u001b[2J",
                  "localPort":25565,"remotePort":30001}],
      "domain":"play\u001b]52;c;SGVsbG8=\u0007.example"})";
  const char* const kArmed[] = {"\x1b]", "\x1b[2J",  "\x1b[31m",       "\a",
                                "\r",    "\xc2\x9b", "\n[INFO] forged"};
  for (bool console : {false, true}) {
    SCOPED_TRACE(console ? "dashboard" : "messages");
    t.desktop.console = console;
    service.SetTunnel("K1", hostile_tunnel);
    // The output grows over both passes, so the search at the end starts from this mark.
    size_t mark = t.Out().size();
    Start(MakeConfig());
    ASSERT_TRUE(service.WaitStreams("K1", 1));
    service.PushRaw("K1", "event: evil\x1b]0;title\x07\n\n");
    service.PushEvent("K1", "config_update",
                      R"({"localIP":"\u001b[31m10.0.0.1","localPort":1,"protocol":"tcp\u009b6n"})");
    // The literal is split because a hex escape takes in every hex digit after it, and the 6 would
    // become part of it.
    service.PushRaw("K1",
                    "event: \xc2\x9b"
                    "6n\n\n");
    service.CloseStreams("K1");
    // Requests are counted over both passes: two in each, at the start and on the update.
    ASSERT_TRUE(service.WaitCount(Route::kConfig, console ? 4u : 2u));
    if (console) {
      std::shared_ptr<Dashboard> dash = LauncherTestAccess::Dash(*launcher);
      ASSERT_TRUE(dash);
      std::string frame = dash->Frame();
      EXPECT_NE(frame.find("play\uFFFD]52;c;SGVsbG8=\uFFFD.example"), std::string::npos) << frame;
      // Every line of a row of boxes is as wide as the others.
      std::vector<std::string> lines = base::Split(frame.substr(3), "\n");
      for (const std::string& line : lines) {
        if (line.find("play") != std::string::npos) {
          // The width turns to -1 once a bottom border at least as wide is found. A row of 80
          // passes with a border of 80; with none above 79 it stays 80 and the check fails.
          int width = visibleWidth(line);
          for (const std::string& other : lines) {
            if (other.starts_with("└") && visibleWidth(other) >= width) width = -1;
          }
          EXPECT_EQ(width, -1) << "the domain's row is wider than every box: " << line;
        }
      }
    } else {
      // Each control character becomes one U+FFFD: the two-byte U+009B gives one here, and the CR
      // and LF in the tunnel's name give two below.
      ASSERT_TRUE(WaitOutput("[INFO] SSE: Unknown event type: \uFFFD6n\n"));
      EXPECT_NE(t.Out().find("Tunnel configured: name=game\uFFFD\uFFFD[INFO] forged"),
                std::string::npos)
          << t.Out();
    }
    EXPECT_EQ(Quit(), base::Error());
    std::string out = t.Out().substr(mark);
    for (const char* armed : kArmed) {
      EXPECT_EQ(out.find(armed), std::string::npos)
          << base::Quote(armed) << " in " << base::Quote(out.substr(0, 3000));
    }
    // The second pass starts from an empty task and no cancel function, as the first did.
    runner = base::Task();
    cancel = nullptr;
  }
}

}  // namespace
}  // namespace qev::launcher
