#include "base/staggered_connect.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/bytes.h"
#include "base/io.h"
#include "base/pipe.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/task_owner.h"

namespace qev::base {
namespace {

using namespace std::chrono_literals;

// Attempts that the test scripts by their number (1 for the first), counting how many ran and
// how many are still running.
struct Attempts {
  std::atomic<int> made{0};
  std::atomic<int> running{0};
  std::function<ConnResult(int n, const Context& ctx)> script;

  ConnectAttempt Fn() {
    return [this](const Context& ctx) {
      running.fetch_add(1);
      ConnResult r = script(made.fetch_add(1) + 1, ctx);
      running.fetch_sub(1);
      return r;
    };
  }
};

// Waits like a connect without an answer: until the attempt's context ends.
ConnResult WaitForEnd(const Context& ctx) {
  ctx.Done().Wait();
  return {nullptr, ctx.Err()};
}

// A connection and the end that shows whether it was closed.
struct Pair {
  ConnPtr conn, peer;
  Pair() { std::tie(conn, peer) = NewPipe(); }
  bool PeerSeesClose() const {
    (void)peer->SetReadDeadline(Now() + 10s);  // pipes take deadlines
    uint8_t b;
    IoResult r = peer->Read(std::span(&b, 1));
    return Is(r.err, kEOF) || Is(r.err, kErrClosedPipe);
  }
};

ConnResult Connect(Attempts& a, Duration interval = 10ms, Duration limit = 30s) {
  return StaggeredConnect(Background(), Now() + limit, interval, a.Fn());
}

TEST(StaggeredConnect, OneAttemptWhenTheFirstAnswers) {
  Pair p;
  Attempts a;
  a.script = [&](int, const Context&) { return ConnResult{p.conn, {}}; };
  ConnResult r = Connect(a, 1h);
  EXPECT_EQ(r.conn, p.conn);
  EXPECT_EQ(a.made.load(), 1);
}

TEST(StaggeredConnect, AFreshAttemptWinsOverOneThatWaits) {
  Pair p;
  Attempts a;
  a.script = [&](int n, const Context& ctx) {
    return n == 1 ? WaitForEnd(ctx) : ConnResult{p.conn, {}};
  };
  ConnResult r = Connect(a);
  EXPECT_EQ(r.conn, p.conn);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(a.made.load(), 2);
  EXPECT_EQ(a.running.load(), 0) << "the waiting attempt ended before the dial returned";
}

TEST(StaggeredConnect, AFailureEndsTheDialWithItsError) {
  struct Case {
    const char* name;
    int failing;  // the attempt that is refused; the ones before it wait
  };
  for (const Case& c : {Case{"the first", 1}, Case{"a later one", 3}}) {
    SCOPED_TRACE(c.name);
    Attempts a;
    a.script = [&](int n, const Context& ctx) {
      return n == c.failing ? ConnResult{nullptr, kErrConnRefused} : WaitForEnd(ctx);
    };
    ConnResult r = Connect(a);
    EXPECT_TRUE(Is(r.err, kErrConnRefused)) << r.err.Text();
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(a.made.load(), c.failing);
    EXPECT_EQ(a.running.load(), 0);
  }
}

TEST(StaggeredConnect, APathThatIsDownIsTriedAgainUntilTheDeadline) {
  struct Case {
    const char* name;
    Error down;
    int connects;  // the attempt that connects; 0: none does
  };
  for (const Case& c : {Case{"no route, then back", kErrNoRoute, 3},
                        Case{"network unreachable, then back", kErrNetUnreachable, 2},
                        Case{"no route until the deadline", kErrNoRoute, 0}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    Attempts a;
    a.script = [&](int n, const Context&) {
      return n == c.connects ? ConnResult{p.conn, {}} : ConnResult{nullptr, c.down};
    };
    ConnResult r = Connect(a, 5ms, c.connects ? 30s : 100ms);
    if (c.connects) {
      // Only the attempt numbered c.connects connects, so the dial went on past the failures.
      // One more may have started before it answered (its task can start later than an
      // interval on a loaded machine): that one fails too.
      EXPECT_EQ(r.conn, p.conn);
      EXPECT_GE(a.made.load(), c.connects);
    } else {
      EXPECT_TRUE(Is(r.err, c.down)) << r.err.Text();
      EXPECT_GE(a.made.load(), 2);
    }
  }
}

TEST(StaggeredConnect, TheCallersContextEndsADialBetweenAttempts) {
  auto [ctx, cancel] = WithCancel(Background());
  Attempts a;
  a.script = [&, cancel = cancel](int, const Context& actx) {
    if (actx.Err()) return ConnResult{nullptr, actx.Err()};
    cancel();  // while no attempt runs, a long interval away from the next
    return ConnResult{nullptr, kErrNoRoute};
  };
  ConnResult r = StaggeredConnect(ctx, Now() + 1h, 10min, a.Fn());
  EXPECT_TRUE(Is(r.err, kErrCanceled)) << r.err.Text();
  EXPECT_EQ(a.made.load(), 2);
}

// The winner is the caller's at once, while a loser that is slow to end (a lookup that ignores
// its context) still runs: the context's task owner waits for it. Without an owner the dial
// waits itself.
TEST(StaggeredConnect, TheWinnerDoesNotWaitForALoser) {
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "with an owner" : "without one");
    auto owner = std::make_shared<TaskOwner>();
    Context ctx = owned ? WithTaskOwner(Background(), owner) : Background();
    DoneSignal release;
    Pair p;
    Attempts a;
    a.script = [&](int n, const Context&) {
      if (n == 2) return ConnResult{p.conn, {}};
      (void)release.WaitFor(owned ? 30s : 50ms);  // bounded: a failing test still ends
      return ConnResult{nullptr, kErrConnRefused};
    };
    ConnResult r = StaggeredConnect(ctx, Now() + 30s, 10ms, a.Fn());
    EXPECT_EQ(r.conn, p.conn);
    EXPECT_EQ(a.running.load(), owned ? 1 : 0);
    release.Close();
    owner->Close();
    EXPECT_EQ(a.running.load(), 0);
  }
}

TEST(StaggeredConnect, TheDeadlineEndsEveryAttempt) {
  Attempts a;
  a.script = [](int, const Context& ctx) { return WaitForEnd(ctx); };
  ConnResult r = Connect(a, 5ms, 100ms);
  EXPECT_TRUE(Is(r.err, kErrDeadlineExceeded)) << r.err.Text();
  EXPECT_GE(a.made.load(), 2);
  EXPECT_LE(a.made.load(), kMaxConnectAttempts);
  EXPECT_EQ(a.running.load(), 0);
}

TEST(StaggeredConnect, AConnectionThatLosesIsClosed) {
  Pair late, winner;
  Attempts a;
  a.script = [&](int n, const Context& ctx) {
    if (n > 1) return ConnResult{winner.conn, {}};
    ctx.Done().Wait();  // connects all the same, once the race is over
    return ConnResult{late.conn, {}};
  };
  ConnResult r = Connect(a);
  EXPECT_EQ(r.conn, winner.conn);
  EXPECT_TRUE(late.PeerSeesClose());
}

TEST(StaggeredConnect, TheCallersContextEndsTheDial) {
  auto [ctx, cancel] = WithCancel(Background());
  Attempts a;
  a.script = [&, cancel = cancel](int n, const Context& actx) {
    if (n == 2) cancel();
    return WaitForEnd(actx);
  };
  ConnResult r = StaggeredConnect(ctx, Now() + 30s, 10ms, a.Fn());
  EXPECT_TRUE(Is(r.err, kErrCanceled)) << r.err.Text();
  EXPECT_EQ(a.running.load(), 0);
}

TEST(StaggeredConnect, WithoutADeadlineThereIsOneAttempt) {
  Attempts a;
  a.script = [](int, const Context&) { return ConnResult{nullptr, kErrConnRefused}; };
  ConnResult r = StaggeredConnect(Background(), Time{}, 10ms, a.Fn());
  EXPECT_TRUE(Is(r.err, kErrConnRefused));
  EXPECT_EQ(a.made.load(), 1);
}

// A connection of another kind than Conn, as a QUIC connection is.
struct Session {
  std::atomic<bool> closed{false};
};
struct SessionResult {
  std::shared_ptr<Session> conn;
  Error err;
};

TEST(StaggeredConnectOf, TakesAnyKindAndClosesTheLoserItsOwnWay) {
  auto late = std::make_shared<Session>(), winner = std::make_shared<Session>();
  std::atomic<int> made{0};
  SessionResult r = StaggeredConnectOf<SessionResult>(
      Background(), Now() + 30s, 10ms,
      [&](const Context& ctx) {
        if (made.fetch_add(1) > 0) return SessionResult{winner, {}};
        ctx.Done().Wait();
        return SessionResult{late, {}};
      },
      [](const std::shared_ptr<Session>& s) { s->closed = true; });
  EXPECT_EQ(r.conn, winner);
  EXPECT_TRUE(late->closed);
  EXPECT_FALSE(winner->closed);
}

TEST(DialTCPStaggered, ConnectsAndCarries) {
  ListenResult l = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.err) << l.err.Text();
  DialOptions o;
  o.timeout = 10s;
  ConnResult c = DialTCPStaggered(l.listener->Addr().String(), o);
  ASSERT_FALSE(c.err) << c.err.Text();
  ConnResult s = l.listener->Accept();
  ASSERT_FALSE(s.err) << s.err.Text();
  ASSERT_FALSE(WriteAll(*c.conn, AsBytes("ping")).err);
  uint8_t got[4];
  (void)s.conn->SetReadDeadline(Now() + 10s);  // sockets take deadlines
  ASSERT_FALSE(ReadFull(*s.conn, got).err);
  EXPECT_EQ(std::string(got, got + 4), "ping");
  (void)c.conn->Close();  // nothing to do if closing fails
  (void)s.conn->Close();
  (void)l.listener->Close();
}

TEST(DialTCPStaggered, ARefusedPortFails) {
  ListenResult l = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.err) << l.err.Text();
  const std::string addr = l.listener->Addr().String();
  (void)l.listener->Close();  // now nothing listens there
  DialOptions o;
  o.timeout = 10s;
  ConnResult c = DialTCPStaggered(addr, o);
  EXPECT_TRUE(c.err);
  EXPECT_EQ(c.conn, nullptr);
}

// A name is looked up once per dial, within the dial's deadline: a lookup that hangs ends the
// dial with "i/o timeout" at the deadline, and the owner waits for the lookup.
TEST(DialTCPStaggered, LooksUpOnceWithinTheDeadline) {
  ListenResult l = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.err) << l.err.Text();
  const int port = l.listener->Addr().Endpoint()->port;
  std::atomic<int> lookups{0};
  DoneSignal release;
  std::atomic<bool> hang{false};
  SetResolveHostHook([&](const Context&, std::string_view) {
    lookups.fetch_add(1);
    if (hang) (void)release.WaitFor(30s);  // ignores its context, as the system resolver does
    return ResolveResult{{IP::V4Loopback()}, {}};
  });
  struct Restore {
    ~Restore() { SetResolveHostHook({}); }
  } restore;
  auto owner = std::make_shared<TaskOwner>();
  DialOptions o;
  o.timeout = 10s;
  o.ctx = WithTaskOwner(Background(), owner);
  ConnResult c = DialTCPStaggered("relay.test:" + std::to_string(port), o);
  ASSERT_FALSE(c.err) << c.err.Text();
  EXPECT_EQ(lookups.load(), 1);
  (void)c.conn->Close();  // nothing to do if closing fails

  hang = true;
  o.timeout = 100ms;
  c = DialTCPStaggered("relay.test:" + std::to_string(port), o);
  EXPECT_TRUE(Is(c.err, kErrTimeout)) << c.err.Text();
  EXPECT_FALSE(release.IsClosed());
  release.Close();
  owner->Close();
  EXPECT_EQ(lookups.load(), 2);
  (void)l.listener->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::base
