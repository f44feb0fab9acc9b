// The Launcher's client of the hosted service against the stand-in service, on a fake clock.
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task.h"
#include "internal/launcher/launcher_testutil.h"
#include "platform/http/client_limits.h"

namespace qev::launcher {
namespace {

using fakeservice::Flow;
using fakeservice::Reply;
using fakeservice::Route;
using std::chrono::seconds;
using testutil::LauncherFixture;

// Tests share the fixture's scripted service, fake clock and captured console. Scripted replies
// are used up in order, one for each request on their route.
class ServiceAPITest : public LauncherFixture {};

// Each of these answers settles key generation with a single request, whether it succeeds or
// fails.
TEST_F(ServiceAPITest, KeyGenerationAnswers) {
  struct Case {
    std::vector<Reply> replies;
    std::string err;  // empty: success
    size_t requests;
  } cases[] = {
      {{{400, "bad"}}, "API error 400: bad", 1},
      {{{400, ""}}, "API error 400", 1},
      {{{200, R"({"key":""})"}}, "API did not return a KEY", 1},
      {{{200, "null"}}, "API did not return a KEY", 1},
      {{{200, "[1]"}}, "invalid API response: ", 1},
      {{{201, R"({"key":"k","serverAddr":"r","serverPort":7001,"auth":{"token":"t"}})"}}, "", 1},
  };
  // The service counts requests over the whole test, so each case compares against the count left
  // by the one before.
  size_t before = 0;
  for (const Case& c : cases) {
    service.Script(Route::kGenerate, c.replies);
    auto l = Make(MakeConfig(""));
    Launcher::KeyResult r = l->generateKey(base::Background());
    EXPECT_EQ(service.Count(Route::kGenerate) - before, c.requests);
    before = service.Count(Route::kGenerate);
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.response.Key, "k");
      EXPECT_EQ(r.response.ServerPort, 7001);
      EXPECT_EQ(r.response.Auth->Token, "t");
    } else {
      ASSERT_TRUE(r.err);
      // Only the beginning is compared, because the parser's own detail follows "invalid API
      // response: ".
      EXPECT_EQ(r.err.Text().substr(0, c.err.size()), c.err);
    }
  }
  // The last logged request belongs to the 201 case; its form is the same for all cases.
  fakeservice::LoggedRequest req = service.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api_quorvo/tunnelclient/v1/keys/generate");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.headers["x-app-verification"], fakeservice::kDevAppToken);
  // There is no KEY to present yet, so the request must carry no Authorization header.
  EXPECT_EQ(req.headers.count("authorization"), 0u);
  EXPECT_EQ(t.Out(), "") << "no retries, no messages";
}

TEST_F(ServiceAPITest, KeyGenerationRetriesFiveTimes) {
  // One reply for each allowed attempt; a sixth request would show in the count at the end.
  service.Script(Route::kGenerate, std::vector<Reply>(5, Reply{503, "busy"}));
  auto l = Make(MakeConfig(""));
  Launcher::KeyResult r;
  // The call blocks on the fake clock, so it runs in a task while the test moves the time.
  base::Task task = base::Go([&] { r = l->generateKey(base::Background()); });
  // The message is logged before the timer is created. Waiting for the clock to have a waiter
  // closes that gap; otherwise the advance could come too early and the timer would never fire.
  for (int wait : {1, 2, 4, 8}) {
    ASSERT_TRUE(WaitOutput(base::Sprintf("(retrying in %ds)", wait)));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(seconds(wait));
  }
  task.Join();
  EXPECT_EQ(r.err.Text(), "API error 503: busy");
  EXPECT_EQ(t.Out(),
            "[WARN] Key generation failed: API error 503: busy (retrying in 1s)\n"
            "[WARN] Key generation failed: API error 503: busy (retrying in 2s)\n"
            "[WARN] Key generation failed: API error 503: busy (retrying in 4s)\n"
            "[WARN] Key generation failed: API error 503: busy (retrying in 8s)\n");
  EXPECT_EQ(service.Count(Route::kGenerate), 5u);
}

// The second reply would succeed, so an empty Key and a count of one prove that cancelling ended
// the wait rather than the retry.
TEST_F(ServiceAPITest, KeyGenerationEndsWithTheInterrupt) {
  service.Script(Route::kGenerate, {{503, ""}, {200, R"({"key":"late"})"}});
  auto l = Make(MakeConfig(""));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Launcher::KeyResult r;
  base::Task task = base::Go([&, ctx = ctx] { r = l->generateKey(ctx); });
  ASSERT_TRUE(WaitOutput("(retrying in 1s)"));
  cancel();
  task.Join();
  EXPECT_TRUE(base::Is(r.err, base::kErrCanceled));
  EXPECT_EQ(r.response.Key, "");
  EXPECT_EQ(service.Count(Route::kGenerate), 1u);
}

// Covers each kind of outcome of one fetch. A 201 is refused here although key generation accepts
// it, and a 200 without a proxy or a local port means that no tunnel is configured.
TEST_F(ServiceAPITest, ConfigurationStatuses) {
  struct Case {
    Reply reply;
    base::Error is;    // matched with Is, when set
    std::string text;  // else the error's text
    bool permanent;
  } cases[] = {
      {{401, ""}, errInvalidKey, "", true},
      {{403, ""}, errInvalidKey, "", true},
      {{404, ""}, errTunnelNotConfigured, "", false},
      {{200, "null"}, errTunnelNotConfigured, "", false},
      {{200, R"({"serverAddr":"s"})"}, errTunnelNotConfigured, "", false},
      {{201, "made"},
       {},
       "API rejected the tunnel client request (the server must accept Authorization: Bearer): "
       "API error 201: made",
       true},
      {{400, ""},
       {},
       "API rejected the tunnel client request (the server must accept Authorization: Bearer): "
       "API error 400",
       true},
      {{503, "later"}, {}, "API error 503: later", false},
      {{429, ""}, {}, "API error 429", false},
      {{200, R"({"serverPort":"x"})"}, {}, "invalid API response: ", false},
      {{200, R"({"auth":{"token":"T\r\nX-Injected: 1"},"local_port":1})"},
       {},
       "invalid API response: the relay token contains a control character",
       false},
  };
  // One launcher serves every case, since fetchConfig leaves nothing behind that affects the next
  // call.
  auto l = Make(MakeConfig());
  for (const Case& c : cases) {
    service.Script(Route::kConfig, {c.reply});
    Launcher::ConfigResult r = l->fetchConfig();
    ASSERT_TRUE(r.err) << c.reply.status;
    if (c.is) {
      EXPECT_TRUE(base::Is(r.err, c.is)) << c.reply.status << " " << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text().substr(0, c.text.size()), c.text);
    }
    // A refused KEY is recognized by its own error, so the permanent flag is compared only for the
    // other results.
    if (!base::Is(r.err, errInvalidKey)) {
      EXPECT_EQ(isPermanentAPIError(r.err), c.permanent) << c.reply.status;
    }
  }
  fakeservice::LoggedRequest req = service.Requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers["authorization"], "Bearer K1");
  EXPECT_EQ(req.headers["x-app-verification"], fakeservice::kDevAppToken);
}

// Endless, huge and trickling answers end with their errors, within the client's limits.
TEST_F(ServiceAPITest, HostileAnswersEndWithinTheirLimits) {
  service.AddKey("K1");
  auto l = Make(MakeConfig());
  // The body starts as valid JSON and never ends, so the size limit has to stop it before parsing
  // begins.
  service.Script(Route::kConfig, {{.body = R"({"proxies":[)", .flow = Flow::kEndless}});
  Launcher::ConfigResult endless = l->fetchConfig();
  EXPECT_TRUE(base::Is(endless.err, platform::http::kErrBodyTooLong)) << endless.err.Text();

  // The body is 600 KiB, but the message may quote only its first 512 characters followed by
  // "...".
  service.Script(Route::kHeartbeat, {{.status = 500, .body = std::string(600 * 1024, 'e')}});
  (void)l->sendHeartbeat();  // the test checks what follows
  EXPECT_EQ(t.Out(), "[WARN] Heartbeat failed with status 500: " + std::string(512, 'e') + "...\n");

  // The body arrives slowly, so only the start of the error is compared.
  service.Script(Route::kEvents, {{.status = 503, .body = "slow", .flow = Flow::kTrickle}});
  base::Error err = l->connectSSE(base::Background());
  EXPECT_EQ(err.Text().rfind("SSE connection failed: 503 - slow", 0), 0u) << err.Text();
}

// The app verification token and the KEY never follow a redirect to another origin.
TEST_F(ServiceAPITest, CredentialsStayWithTheServicesOrigin) {
  // The same host on another port is a different origin, which is enough to require dropping the
  // credentials.
  fakeservice::HTTPServer elsewhere;
  // The handler runs on the server's side while the test goes on, so the list needs a lock.
  base::Mutex mu;
  std::vector<fakeservice::HTTPRequestData> seen;
  ASSERT_FALSE(elsewhere.Start(
      "127.0.0.1:0", [&](const fakeservice::HTTPRequestData& r, fakeservice::Exchange& ex) {
        {
          base::MutexLock lock(mu);
          seen.push_back(r);
        }
        (void)ex.Reply(404, "");  // the client may be gone
      }));
  std::string to = "http://" + elsewhere.Address() + "/api_quorvo/tunnelclient/v1/client/config";
  // The two statuses cover both methods: a redirected GET for the configuration and a 307, which
  // keeps the POST, for key generation.
  service.Script(Route::kConfig, {{.status = 302, .headers = {{"Location", to}}}});
  service.Script(Route::kGenerate, {{.status = 307, .headers = {{"Location", to}}}});
  auto l = Make(MakeConfig());
  // The second server answers 404, so this error shows that the redirect was really followed.
  EXPECT_TRUE(base::Is(l->fetchConfig().err, errTunnelNotConfigured));
  (void)l->generateKey(base::Background());  // the test checks what follows
  // Stopped first, because the loop below reads the list without the lock.
  elsewhere.Stop();
  // Without two recorded requests the header checks below could pass on an empty list.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.count("x-app-verification"), 0u) << r.method;
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.method;
  }
}

TEST_F(ServiceAPITest, VerificationHeaderTrimmedOrLeftOut) {
  Config c = MakeConfig();
  c.AppVerificationToken = "  tok  ";
  (void)Make(c)->fetchConfig();  // the test checks what follows
  c.AppVerificationToken = "   ";
  (void)Make(c)->fetchConfig();  // the test checks what follows
  // The requests are in sending order: the padded token first, then the blank one.
  std::vector<fakeservice::LoggedRequest> reqs = service.Requests();
  EXPECT_EQ(reqs[0].headers["x-app-verification"], "tok");
  EXPECT_EQ(reqs[1].headers.count("x-app-verification"), 0u);
}

// Eight failures are scripted. The ninth request falls through to the tunnel set above, so the
// call ends with a configuration.
TEST_F(ServiceAPITest, FirstConfigurationBacksOff) {
  service.SetTunnel("K1", kTunnel);
  service.Script(Route::kConfig, std::vector<Reply>(8, Reply{503, ""}));
  auto l = Make(MakeConfig());
  Launcher::InitialResult r;
  base::Task task = base::Go([&] { r = l->waitInitialConfig(base::Background()); });
  int capped = 0;
  // The delay doubles from 1 s to 32 s; the next step would be 64 s and is held at one minute,
  // which is why that text appears twice.
  for (std::string wait : {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"}) {
    capped += wait == "1m0s";
    // The second argument is how often the text must have appeared. For the repeated "1m0s" it is
    // 1 and then 2, so the last pass cannot be satisfied by the earlier message.
    ASSERT_TRUE(WaitOutput("(retrying in " + wait + ")", std::max(capped, 1)));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Sixty seconds is at least as long as each wait in the list, so one advance ends any of them.
    clock.Advance(seconds(60));
  }
  task.Join();
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->Proxies.at(0).Name, "game");
  EXPECT_EQ(Occurrences(t.Out(), "[WARN] Cannot fetch config: API error 503 (retrying in "), 8);
}

// A permanent status and a refused KEY return errors, while 404 returns neither an error nor a
// configuration. None of them waits or prints, so these calls can run directly without moving the
// clock.
TEST_F(ServiceAPITest, FirstConfigurationOutcomes) {
  auto l = Make(MakeConfig());
  service.Script(Route::kConfig, {{400, ""}});
  EXPECT_TRUE(isPermanentAPIError(l->waitInitialConfig(base::Background()).err));
  service.Script(Route::kConfig, {{404, ""}});
  Launcher::InitialResult none = l->waitInitialConfig(base::Background());
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.config);
  service.Script(Route::kConfig, {{401, ""}});
  EXPECT_TRUE(base::Is(l->waitInitialConfig(base::Background()).err, errInvalidKey));
  EXPECT_EQ(t.Out(), "");

  // The run context ends a wait between attempts.
  service.Script(Route::kConfig, {{500, ""}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Launcher::InitialResult ended;
  base::Task task = base::Go([&, ctx = ctx] { ended = l->waitInitialConfig(ctx); });
  // The retry message proves that the first attempt is over, so the cancel reaches the wait and
  // not the request.
  ASSERT_TRUE(WaitOutput("(retrying in 1s)"));
  cancel();
  task.Join();
  EXPECT_TRUE(base::Is(ended.err, base::kErrCanceled));
}

TEST_F(ServiceAPITest, Heartbeat) {
  service.AddKey("K1");
  auto l = Make(MakeConfig());
  EXPECT_FALSE(l->sendHeartbeat());
  fakeservice::LoggedRequest req = service.Requests().back();
  // The KEY is in the body, and the next check makes sure that it is not sent as a header as well.
  EXPECT_EQ(req.body, R"({"key":"K1"})");
  EXPECT_EQ(req.headers.count("authorization"), 0u);
  EXPECT_EQ(req.headers["content-type"], "application/json");

  // A 204 counts as a failure although it is a success status in HTTP. The spaces around "oops"
  // are trimmed in the message.
  service.Script(Route::kHeartbeat, {{204, ""}, {500, " oops "}});
  EXPECT_EQ(l->sendHeartbeat().Text(), "heartbeat failed: 204");
  EXPECT_EQ(l->sendHeartbeat().Text(), "heartbeat failed: 500");
  EXPECT_FALSE(LauncherTestAccess::TakeExit(*l)) << "no KEY problem";
  // Both refusals are logged, and the exit report is then taken once.
  service.Script(Route::kHeartbeat, {{403, ""}, {401, ""}});
  (void)l->sendHeartbeat();  // the test checks what follows
  (void)l->sendHeartbeat();  // the test checks what follows
  std::optional<base::Error> exit = LauncherTestAccess::TakeExit(*l);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(base::Is(*exit, errInvalidKey));
  EXPECT_EQ(t.Out(),
            "[WARN] Heartbeat failed with status 204: \n"
            "[WARN] Heartbeat failed with status 500: oops\n"
            "[WARN] Heartbeat rejected: KEY is no longer valid\n"
            "[WARN] Heartbeat rejected: KEY is no longer valid\n");
  service.Stop();
  // With the service stopped there is no status, so the transport error itself is returned and
  // logged.
  EXPECT_TRUE(l->sendHeartbeat());
  EXPECT_NE(t.Out().find("[WARN] Heartbeat failed: POST "), std::string::npos);
}

// One heartbeat at the start and one for each of two ticks make three in total.
TEST_F(ServiceAPITest, HeartbeatEveryTenSeconds) {
  service.AddKey("K1");
  auto l = Make(MakeConfig());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task task = base::Go([&, ctx = ctx] { LauncherTestAccess::heartbeatLoop(*l, ctx); });
  ASSERT_TRUE(service.WaitCount(Route::kHeartbeat, 1)) << "at once";
  for (size_t n = 2; n <= 3; n++) {
    // Makes sure that the loop is waiting on the clock before the time moves, so the tick is not
    // missed.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(seconds(10));
    ASSERT_TRUE(service.WaitCount(Route::kHeartbeat, n));
  }
  cancel();
  task.Join();
  // Checked after the task has ended, so a heartbeat sent on the way out would be counted.
  EXPECT_EQ(service.Count(Route::kHeartbeat), 3u);
}

// Each case gives an event, the start of its expected output and whether it must leave a change
// signal. Parse failures, deletions and unknown events must leave none.
TEST_F(ServiceAPITest, EventHandling) {
  struct Case {
    SSEEvent event;
    std::string out;
    bool signal;
  } cases[] = {
      {{"connected", "{}"}, "[INFO] SSE: Connected to server\n", false},
      {{"heartbeat", ""}, "", false},
      {{"plan_update", R"({"bandwidthLimitMbps":100})"},
       "[INFO] SSE: Plan changed - bandwidth=100 Mbps\n",
       true},
      {{"plan_update", ""}, "[WARN] Failed to parse plan_update: ", false},
      {{"config_update", R"({"localIP":"127.0.0.1","localPort":25565,"protocol":"tcp"})"},
       "[INFO] SSE: Config update - localIP=127.0.0.1, localPort=25565, protocol=tcp\n",
       true},
      {{"config_update", "{"}, "[WARN] Failed to parse config_update: ", false},
      {{"tunnel_created", ""}, "[INFO] SSE: Tunnel created\n", true},
      {{"device_deleted", ""}, "[WARN] SSE: Tunnel deleted (deleted)\n", false},
      {{"device_deleted", R"({"reason":"removed"})"},
       "[WARN] SSE: Tunnel deleted (removed)\n",
       false},
      {{"", "x"}, "[INFO] SSE: Unknown event type: \n", false},
      {{"other", ""}, "[INFO] SSE: Unknown event type: other\n", false},
  };
  for (const Case& c : cases) {
    // A new console and launcher for each case start with no output and an empty signal slot.
    testutil::TestConsole out;
    Env env = MakeEnv();
    env.console = out.console.get();
    Launcher l(MakeConfig(), env);
    l.handleSSEEvent(c.event);
    EXPECT_EQ(out.Out().substr(0, c.out.size()), c.out) << c.event.Event;
    EXPECT_EQ(LauncherTestAccess::PendingChanges(l), c.signal ? 1u : 0u) << c.event.Event;
  }
  // Signals merge into the one slot.
  Launcher l(MakeConfig(), MakeEnv());
  // An empty JSON object is a readable payload, so each of the three events signals a change.
  for (int i = 0; i < 3; i++) l.handleSSEEvent({"config_update", "{}"});
  EXPECT_EQ(LauncherTestAccess::PendingChanges(l), 1u);
}

// Follows one loop through five successful connections and three failures; every phase depends on
// the delay and the connection left by the one before.
TEST_F(ServiceAPITest, StreamReconnectsAtOnceAfterACleanEndAndBacksOffOnErrors) {
  service.AddKey("K1");
  auto l = Make(MakeConfig());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task task = base::Go([&, ctx = ctx] { LauncherTestAccess::sseLoop(*l, ctx); });

  // A clean end after a while: reopened at once, delay 1 s.
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  // Five seconds is more than the one-second limit for a quick end, so the close below must lead
  // to a new connection without a wait.
  clock.Advance(seconds(5));
  service.PushEvent("K1", "tunnel_created", "");
  // Waiting for the output makes sure that the event was read before the stream is closed.
  ASSERT_TRUE(WaitOutput("[INFO] SSE: Tunnel created"));
  service.CloseStreams("K1");
  ASSERT_TRUE(service.WaitCount(Route::kEvents, 2));
  ASSERT_TRUE(service.WaitStreams("K1", 1));

  // A clean end right after connecting: one second before the next connection.
  service.CloseStreams("K1");
  // No time has passed since this connection started, so the loop must now be waiting on the
  // clock.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // The count is still two while the pause lasts, so the third connection can only come from the
  // advance.
  EXPECT_EQ(service.Count(Route::kEvents), 2u);
  clock.Advance(seconds(1));
  ASSERT_TRUE(service.WaitCount(Route::kEvents, 3));
  ASSERT_TRUE(service.WaitStreams("K1", 1));

  // Failures: 1 s, then 2 s, then a success resets the delay.
  service.Script(Route::kEvents, {{500, "boom"}, {502, ""}});
  // Moves past the quick-end limit, so the first scripted failure follows directly after the
  // close.
  clock.Advance(seconds(5));
  service.CloseStreams("K1");
  ASSERT_TRUE(WaitOutput(
      "[WARN] SSE connection error: SSE connection failed: 500 - boom, reconnecting in 1s...\n"));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(WaitOutput(
      "[WARN] SSE connection error: SSE connection failed: 502 - , reconnecting in 2s...\n"));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(2));
  ASSERT_TRUE(service.WaitStreams("K1", 1));
  // Three connections before the failures and one after them make four.
  ASSERT_TRUE(WaitOutput("[INFO] SSE connected", 4));

  // That connection's clean end resets the delay.
  service.Script(Route::kEvents, {{500, "boom"}});
  clock.Advance(seconds(5));
  service.CloseStreams("K1");
  // After 1 s and 2 s the next delay would have been 4 s. A second message with 1 s shows that the
  // clean end set it back.
  ASSERT_TRUE(WaitOutput("500 - boom, reconnecting in 1s...\n", 2));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(WaitOutput("[INFO] SSE connected", 5));

  // The end of the run context ends a quiet stream at once.
  cancel();
  task.Join();
  // The three scripted failures are the only warnings, so neither the clean ends nor the cancel
  // was reported as an error.
  EXPECT_EQ(Occurrences(t.Out(), "[WARN]"), 3) << t.Out();
}

TEST_F(ServiceAPITest, StreamRefusedKeyEndsTheLoop) {
  auto l = Make(MakeConfig("unknown"));
  // Runs without a task and without cancelling, because the refusal has to end the loop by itself.
  LauncherTestAccess::sseLoop(*l, base::Background());
  EXPECT_EQ(t.Out(), "[WARN] SSE rejected: KEY is no longer valid\n");
  std::optional<base::Error> exit = LauncherTestAccess::TakeExit(*l);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(base::Is(*exit, errInvalidKey));
  // Calling the connection directly shows the full wrapped text, which the loop replaces with its
  // own message.
  EXPECT_EQ(l->connectSSE(base::Background()).Text(), "invalid KEY: KEY not recognized");
}

}  // namespace
}  // namespace qev::launcher
