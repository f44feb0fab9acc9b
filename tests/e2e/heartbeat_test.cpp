// Heartbeats without the multiplexer, on the fake clock: a Ping every 30 seconds, the session
// ended by the first check more than 90 seconds after the last good Pong, and at once by a Pong
// that carries an error.
#include <gtest/gtest.h>

#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Faults;
using tools::relay::Relay;
using namespace std::chrono_literals;

// Steps the fake clock one second at a time while the control's two heartbeat timers (sender
// and checker) and the status loop of the proxy "web" are armed, until `done()`; the fake
// seconds that passed, or -1.
int SecondsUntil(base::FakeClock& clock, const std::function<bool()>& done, int limit) {
  for (int s = 0; s <= limit; ++s) {
    if (!clock.BlockUntilWaiters(3)) return -1;
    if (done()) return s;
    clock.Advance(1s);
  }
  return -1;
}

constexpr std::string_view kSent = "send heartbeat to server";
constexpr std::string_view kAnswered = "receive heartbeat from server";

TEST(Heartbeat, SilentRelayTimesOutAfter90Seconds) {
  base::FakeClock clock;
  ClientSettings s;
  s.mux = false;
  Faults f;
  f.ignore_ping = true;
  Tunnel t(s, {.clock = &clock, .faults = f});
  ASSERT_TRUE(t.StartUntil());
  auto& log = t.log();
  const Relay& relay = t.relay();

  std::vector<size_t> pings_at;  // pings sent after each whole second
  int timed_out = SecondsUntil(
      clock,
      [&] {
        pings_at.push_back(CountLog(log, kSent));
        return CountLog(log, "heartbeat timeout") > 0;
      },
      120);
  // The check at 91 s is the first that finds more than 90 s since the session began.
  EXPECT_EQ(timed_out, 91);
  ASSERT_GT(pings_at.size(), 61u);
  // One ping at once, then one every 30 s.
  EXPECT_EQ(pings_at[0], 1u);
  EXPECT_EQ(pings_at[29], 1u);
  EXPECT_EQ(pings_at[30], 2u);
  EXPECT_EQ(pings_at[60], 3u);
  // The third Ping may still be on its way when the client gives up.
  EXPECT_TRUE(relay.WaitReceived("Ping", 3));
  EXPECT_TRUE(relay.WaitControlClosed(1));
  // The lost session is followed by a new login.
  EXPECT_TRUE(relay.WaitReceived("Login", 2));
}

TEST(Heartbeat, AnsweredPingsKeepTheSession) {
  base::FakeClock clock;
  ClientSettings s;
  s.mux = false;
  Tunnel t(s, {.clock = &clock});
  ASSERT_TRUE(t.StartUntil());
  auto& log = t.log();
  const Relay& relay = t.relay();
  // Each Pong is in before the clock moves on.
  int reached = SecondsUntil(
      clock,
      [&] {
        return !WaitLog(log, kAnswered, CountLog(log, kSent)) ||
               CountLog(log, "heartbeat timeout") > 0;
      },
      200);
  EXPECT_EQ(reached, -1) << "the session ended";
  EXPECT_EQ(CountLog(log, "heartbeat timeout"), 0u);
  EXPECT_GE(CountLog(log, kAnswered), 6u);
  EXPECT_EQ(relay.ReceivedOf<msg::Login>().size(), 1u);
}

TEST(Heartbeat, PongWithErrorEndsTheSession) {
  base::FakeClock clock;
  ClientSettings s;
  s.mux = false;
  Faults f;
  f.pong_error = "heartbeat refused";
  Tunnel t(s, {.clock = &clock, .faults = f});
  ASSERT_TRUE(t.StartUntil("pong message contains error: heartbeat refused"));
  EXPECT_TRUE(t.relay().WaitControlClosed(1));
  EXPECT_TRUE(t.relay().WaitReceived("Login", 2));
}

// With the multiplexer, heartbeats are off by default: no Ping at all.
TEST(Heartbeat, OffWithTheMultiplexer) {
  base::FakeClock clock;
  ClientSettings s;
  s.proxy = false;  // no status loop of a proxy: nothing else arms a timer
  Tunnel t(s, {.clock = &clock});
  ASSERT_TRUE(t.StartUntil("login to server success"));
  // The relay counts the session once it has sent the LoginResp that the client logs.
  ASSERT_TRUE(t.relay().WaitLiveSessions(1));
  clock.Advance(200s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(t.relay().ReceivedOf<msg::Ping>().size(), 0u);
  EXPECT_EQ(t.relay().LiveSessions(), 1);
}

}  // namespace
}  // namespace qev::e2e
