/*
 * Tests hole punching at two levels: the internal steps (detect list, range sweep, random ports,
 * single probe, waiter) are called directly, and `MakeHole`, `PreCheck` and `ExchangeInfo` run
 * whole. Pauses and the wait over several sockets run on a fake clock, which the test thread
 * advances while the code under test sleeps in a second task; socket reads use real deadlines, so
 * those tests use loopback sockets or end the wait through the context. `RecordingUDPConn` stands
 * in where only the datagrams, TTL changes or closing matter. The fixture compares the number of
 * live tasks around each test, so a test has to join what it starts.
 */
#include "pkg/nathole/nathole.h"

#include <gtest/gtest.h>

#include <limits>

#include <filesystem>
#include <thread>

#include "base/random.h"
#include "base/task.h"
#include "base/testutil/descriptors.h"
#include "base/testutil/watchdog.h"
#include "pkg/nathole/nathole_testing.h"
#include "pkg/nathole/testutil.h"
#include "vantik/crypto/crypto.h"

namespace qev::nathole {
namespace {

using namespace std::chrono_literals;
using testutil::RecordingUDPConn;

constexpr std::string_view kKey = "p2p-secret";

class NatHoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vantik::crypto::SetKeySalt("vyq");
    // Taken before the test starts a task, so that `TearDown` can tell tasks left by the test from
    // those that ran before it.
    tasksBefore_ = base::LiveTaskCount();
  }
  void TearDown() override {
    EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore_)) << "tasks left behind";
  }
  // Advances the fake clock by `step` whenever a timer waits, until `done`.
  void Drive(base::FakeClock& clock, base::Duration step, const std::function<bool()>& done) {
    // Time moves only while a timer is pending, never while the task is busy between two pauses;
    // with `step` equal to the pause, recorded times are therefore exact multiples of it. A failed
    // ASSERT leaves only `Drive`, and the calling test goes on to its `Join`.
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] {
          if (done()) return true;
          if (clock.PendingTimers() > 0) clock.Advance(step);
          return false;
        },
        "the fake-clock schedule to end"));
  }
  size_t tasksBefore_ = 0;
};

// Fields of the detect behaviour other than the role keep their defaults, so a test sets just the
// limits or waits it is about. Probes meant to be accepted must carry the same id, "sid-1".
msg::NatHoleResp Reply(std::string role, std::vector<std::string> candidates,
                       std::vector<std::string> assisted = {}) {
  msg::NatHoleResp r;
  r.Sid = "sid-1";
  r.CandidateAddrs = std::move(candidates);
  r.AssistedAddrs = std::move(assisted);
  r.DetectBehavior.Role = std::move(role);
  return r;
}

TEST_F(NatHoleTest, DetectListDropsOnlyAdjacentRepeats) {
  struct Case {
    msg::NatHoleResp resp;
    bool sender;
    std::vector<std::string> want;
  };
  msg::NatHoleResp sweeping = Reply("receiver", {"1.1.1.1:1"});
  sweeping.DetectBehavior.CandidatePorts = {{5000, 5002}};
  // For a sender the assisted addresses come before the candidates. The first case joins to 1, 1,
  // 2 and shrinks to 1, 2; the second joins to 1, 2, 1 and keeps both ends, since they are not
  // neighbours. A receiver leaves the assisted addresses out, and one with port ranges gets an
  // empty list.
  const Case cases[] = {
      {Reply("sender", {"1.1.1.1:1", "2.2.2.2:2"}, {"1.1.1.1:1"}),
       true,
       {"1.1.1.1:1", "2.2.2.2:2"}},
      {Reply("sender", {"2.2.2.2:2", "1.1.1.1:1"}, {"1.1.1.1:1"}),
       true,
       {"1.1.1.1:1", "2.2.2.2:2", "1.1.1.1:1"}},
      {Reply("receiver", {"1.1.1.1:1", "1.1.1.1:1"}, {"9.9.9.9:9"}), false, {"1.1.1.1:1"}},
      {sweeping, false, {}},
  };
  for (const Case& c : cases) {
    // Copied first because removing repeats must work on a list of its own and leave the reply's
    // candidates as they were.
    const std::vector<std::string> before = c.resp.CandidateAddrs;
    EXPECT_EQ(detectList(c.resp, c.sender), c.want);
    EXPECT_EQ(c.resp.CandidateAddrs, before);
  }
}

TEST_F(NatHoleTest, RangeSweepPacesEveryPortAndEndsWithItsContext) {
  base::FakeClock clock;
  auto conn = std::make_shared<RecordingUDPConn>(&clock);
  std::vector<std::pair<std::string, base::Time>> sent;
  // Atomic because `Drive` polls it from the test thread while the task sets it; `sent` needs no
  // lock, as it is read only after `Join`.
  std::atomic<bool> done{false};
  sendFunc send = [&](const base::UDPConnPtr& c, const std::string& addr) {
    // Recorded before the attempt, so a port that cannot be sent to still counts here although the
    // socket never records it.
    sent.push_back({addr, clock.Now()});
    return sendSidMessage(base::Background(), c, "sid", "tx", addr, kKey, 0);
  };
  // One IP after the repeat goes; ports above 65535 fail and still pause.
  base::Task t = base::Go([&] {
    // Both ends of a range are included: 5000 to 5002 gives three attempts and 65535 to 65536 two,
    // five in all. Without dropping the repeated IP there would be ten.
    sendSidMessageToRangePorts(base::Background(), conn, {"1.2.3.4:7000", "1.2.3.4:7001"},
                               {{5000, 5002}, {65535, 65536}}, send, &clock);
    done = true;
  });
  Drive(clock, kRangePortPause, [&] { return done.load(); });
  t.Join();
  ASSERT_EQ(sent.size(), 5u);
  const char* want[] = {"1.2.3.4:5000", "1.2.3.4:5001", "1.2.3.4:5002", "1.2.3.4:65535",
                        "1.2.3.4:65536"};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, want[i]);
    // Attempt i starts at i times 2 ms, so port 65535 goes at 6 ms and 65536 at 8 ms: the pause
    // also applies between two ranges.
    EXPECT_EQ(sent[i].second - sent[0].second, i * kRangePortPause);
  }
  EXPECT_EQ(conn->sent().size(), 4u);  // the datagram to port 65536 could not go out

  // A sweep whose context ends stops at once, however many ports are left.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  size_t count = 0;
  sendFunc counting = [&, &cancel = cancel](const base::UDPConnPtr&, const std::string&) {
    // Cancelling from inside the third send means the sweep has to notice the context before its
    // fourth port; 59997 ports of the range stay untried.
    if (++count == 3) cancel();
    return base::Error();
  };
  sendSidMessageToRangePorts(ctx, conn, {"1.2.3.4:1"}, {{1, 60000}}, counting, nullptr);
  EXPECT_EQ(count, 3u);
}

TEST_F(NatHoleTest, RandomPortsAreDistinctInRangeAndStopWithTheContext) {
  base::FakeClock clock;
  auto conn = std::make_shared<RecordingUDPConn>(&clock);
  std::vector<std::string> sent;
  std::atomic<bool> done{false};
  sendFunc send = [&](const base::UDPConnPtr&, const std::string& addr) {
    sent.push_back(addr);
    return base::Error();
  };
  base::Task t = base::Go([&] {
    sendSidMessageToRandomPorts(base::Background(), conn, {"1.2.3.4:1", "5.6.7.8:2"}, 50, send,
                                &clock);
    done = true;
  });
  Drive(clock, kRandomPortPause, [&] { return done.load(); });
  t.Join();
  // Each of the 50 passes draws one port and sends to both addresses in order, so entries i and
  // i+1 belong to the same pass and must share a port.
  ASSERT_EQ(sent.size(), 100u);
  std::set<int> ports;
  for (size_t i = 0; i < sent.size(); i += 2) {
    base::HostPort a = base::SplitHostPort(sent[i]);
    base::HostPort b = base::SplitHostPort(sent[i + 1]);
    EXPECT_EQ(a.host, "1.2.3.4");
    EXPECT_EQ(b.host, "5.6.7.8");
    EXPECT_EQ(a.port, b.port);
    int port = std::stoi(a.port);
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65534);
    ports.insert(port);
  }
  // A set drops repeats, so 50 entries after 50 passes prove that no port was used twice.
  EXPECT_EQ(ports.size(), 50u);

  // When every draw hits a used port, the pass sends nothing.
  base::ScopedRandomSource fixed([] { return uint64_t{7}; });
  sent.clear();
  sendSidMessageToRandomPorts(base::Background(), conn, {"1.2.3.4:1"}, 3, send, nullptr);
  EXPECT_EQ(sent.size(), 1u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  sent.clear();
  // The context has ended before the call, so it must be checked ahead of the first datagram and
  // not only during the pause.
  sendSidMessageToRandomPorts(ctx, conn, {"1.2.3.4:1"}, 3, send, nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST_F(NatHoleTest, TTLIsSetForEachProbeAndRestored) {
  auto conn = std::make_shared<RecordingUDPConn>();
  // An error converts to true when it holds a failure, so `ASSERT_FALSE` here asks for a
  // successful send.
  ASSERT_FALSE(sendSidMessage(base::Background(), conn, "sid", "", "1.2.3.4:5", kKey, 3));
  ASSERT_FALSE(sendSidMessage(base::Background(), conn, "sid", "", "1.2.3.4:6", kKey, 3));
  std::vector<RecordingUDPConn::Sent> sent = conn->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ttl, 3);
  EXPECT_EQ(sent[1].ttl, 3);
  EXPECT_EQ(conn->ttl(), 64);
  // The TTL goes back to 64 after each probe, not once at the end. A TTL left at 3 would also
  // apply to later datagrams on this socket that ask for none.
  EXPECT_EQ(conn->ttlHistory(), (std::vector<int>{3, 64, 3, 64}));
  // A TTL the socket refuses leaves the datagram at the old TTL.
  ASSERT_FALSE(sendSidMessage(base::Background(), conn, "sid", "", "1.2.3.4:7", kKey, 256));
  EXPECT_EQ(conn->sent().back().ttl, 64);
  // Without a TTL nothing is touched; an empty id gets a fresh one.
  ASSERT_FALSE(sendSidMessage(base::Background(), conn, "sid", "", "1.2.3.4:8", kKey, 0));
  // Still four entries: neither the refused 256 nor the call with 0 added one.
  EXPECT_EQ(conn->ttlHistory().size(), 4u);
  msg::NatHoleSid m;
  ASSERT_FALSE(DecodeMessageInto(conn->sent().back().datagram, kKey, m));
  EXPECT_EQ(m.Sid, "sid");
  EXPECT_EQ(m.TransactionID.size(), 26u);
  EXPECT_LT(m.Nonce.size(), 20u);
  // The nonce is a run of 0 to 19 zero characters; `npos` is also the answer for an empty one, so
  // length 0 passes.
  EXPECT_EQ(m.Nonce.find_first_not_of('0'), std::string::npos);
  // Port 70000 is above 65535, so the failure to send has to reach the caller as an error.
  EXPECT_TRUE(sendSidMessage(base::Background(), conn, "sid", "", "1.2.3.4:70000", kKey, 0));
}

TEST_F(NatHoleTest, RepliesBeyondTheCapsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(msg::NatHoleDetectBehavior&)> set;
    std::string err;
  };
  const Case cases[] = {
      {"extra sockets", [](auto& b) { b.ListenRandomPorts = kMaxListenRandomPorts + 1; },
       "nat hole reply asks for 65 extra sockets, at most 64 are allowed"},
      {"random passes", [](auto& b) { b.SendRandomPorts = kMaxSendRandomPorts + 1; },
       "nat hole reply asks for 8193 random-port passes, at most 8192 are allowed"},
      {"one huge range",
       [](auto& b) {
         // A range this wide has to be counted by arithmetic; stepping through its ports would not
         // end in any useful time.
         b.CandidatePorts = {{0, int64_t{1} << 62}};
       },
       "nat hole reply asks to sweep more than 65536 ports"},
      {"ranges adding up",
       [](auto& b) {
         // Each range is below the cap by itself, but 40000 + 40000 = 80000 is above 65536. The
         // ranges cover the same ports and are still counted twice.
         b.CandidatePorts = {{1, 40000}, {1, 40000}};
       },
       "nat hole reply asks to sweep more than 65536 ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<RecordingUDPConn>();
    msg::NatHoleResp resp = Reply("sender", {"1.2.3.4:5"});
    c.set(resp.DetectBehavior);
    MakeHoleResult r = MakeHole(base::Background(), conn, resp, kKey);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_TRUE(conn->sent().empty());
  }
  msg::NatHoleDetectBehavior atTheCaps;
  atTheCaps.ListenRandomPorts = kMaxListenRandomPorts;
  atTheCaps.SendRandomPorts = kMaxSendRandomPorts;
  // From 1 to 65536 is exactly 65536 ports, the cap itself. The reversed range 10 to 5 must add
  // nothing: counted as a port it would exceed the cap, and as a negative number it could hide
  // ports of other ranges.
  atTheCaps.CandidatePorts = {{1, 65536}, {10, 5}};
  EXPECT_FALSE(checkDetectBehavior(atTheCaps));
}

// The sender's delay, up to the largest number a reply can hold, ends with the context.
TEST_F(NatHoleTest, SenderDelayEndsWithTheContext) {
  // The largest value checks the conversion to a duration: if it wrapped to a negative delay, the
  // pause would end at once and a probe would appear in `sent`.
  for (int64_t delay : {int64_t{3600} * 1000, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(delay);
    base::FakeClock clock;
    auto conn = std::make_shared<RecordingUDPConn>(&clock);
    msg::NatHoleResp resp = Reply("sender", {"1.2.3.4:5"});
    resp.DetectBehavior.SendDelayMs = delay;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    MakeHoleResult r;
    base::Task t = base::Go([&, &ctx = ctx] { r = MakeHole(ctx, conn, resp, kKey, &clock); });
    // Waits until `MakeHole` sleeps on the fake clock, so that the cancel falls inside the delay.
    // The clock is never advanced, which leaves the context as the only way out.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    cancel();
    t.Join();
    EXPECT_TRUE(base::Is(r.err, base::kErrCanceled)) << r.err.Text();
    EXPECT_TRUE(conn->sent().empty());
  }
}

// Several sockets: the collector gives up once the wait time has passed (on the fake clock) or
// when the context ends; every socket of the attempt is closed and every task has ended.
TEST_F(NatHoleTest, CollectorGivesUpAndClosesEverySocket) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    base::FakeClock clock;
    auto conn = std::make_shared<RecordingUDPConn>(&clock);
    msg::NatHoleResp resp = Reply("receiver", {"127.0.0.1:9"});
    // Two extra sockets besides `conn` make three, which selects the collector and its clock-bound
    // wait instead of a plain read with a deadline.
    resp.DetectBehavior.ListenRandomPorts = 2;
    resp.DetectBehavior.ReadTimeoutMs = 60 * 60 * 1000;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    MakeHoleResult r;
    base::Task t = base::Go([&, &ctx = ctx] { r = MakeHole(ctx, conn, resp, kKey, &clock); });
    // The collector's timer must exist before the clock moves; an earlier advance would be lost,
    // as the timer would then start its full hour afterwards.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    if (cancelled) {
      cancel();
    } else {
      // Exactly the reply's 60 * 60 * 1000 ms, so reaching the limit is enough to time out.
      clock.Advance(1h);
    }
    t.Join();
    EXPECT_EQ(r.err.Text(),
              cancelled ? "wait detect message canceled" : "wait detect message timeout");
    // With extra sockets a failed attempt closes the punching socket too, unlike the cancelled
    // single-socket wait in the next test. The caller may still close it, since closing is
    // idempotent.
    EXPECT_TRUE(conn->closed());
    // One probe to the candidate from each of the three sockets.
    EXPECT_EQ(conn->sent().size(), 1u);
  }
}

TEST_F(NatHoleTest, SingleSocketWaitFailsAfterSilenceOrWithItsContext) {
  base::UDPConnPtr sock = base::ListenUDP("127.0.0.1:0").conn;
  msg::NatHoleResp resp = Reply("receiver", {"127.0.0.1:9"});
  resp.DetectBehavior.ReadTimeoutMs = 50;
  MakeHoleResult r = MakeHole(base::Background(), sock, resp, kKey);
  // `rfind` with position 0 compares only the start of the text, so this checks the prefix and
  // leaves the rest to the socket's own error.
  EXPECT_EQ(r.err.Text().rfind("wait detect message error: ", 0), 0u) << r.err.Text();
  // The added prefix must keep the cause recognisable, so that callers can tell silence from other
  // failures.
  EXPECT_TRUE(base::IsTimeout(r.err));

  // A wait up to the largest number a reply can hold ends with the context.
  for (int64_t wait : {int64_t{60} * 60 * 1000, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(wait);
    auto fake = std::make_shared<RecordingUDPConn>();
    resp.DetectBehavior.ReadTimeoutMs = wait;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Task t = base::Go([&, &ctx = ctx] { r = MakeHole(ctx, fake, resp, kKey); });
    // Once the probe is out, the cancel meets the waiting phase, where it has to interrupt a
    // socket read that would otherwise last an hour or longer.
    ASSERT_TRUE(base::testutil::WaitUntil([&] { return !fake->sent().empty(); }, "the probe"));
    cancel();
    t.Join();
    EXPECT_TRUE(base::Is(r.err, base::kErrCanceled)) << r.err.Text();
    EXPECT_FALSE(fake->closed());  // the caller's socket stays the caller's
  }
  (void)sock->Close();  // nothing to do if closing fails
}

// What a waiter makes of the datagrams that reach it.
TEST_F(NatHoleTest, WaitersAnswerProbesAndSkipWhatIsNotTheirs) {
  for (std::string role : {"sender", "receiver"}) {
    SCOPED_TRACE(role);
    base::UDPConnPtr self = base::ListenUDP("127.0.0.1:0").conn;
    base::UDPConnPtr peer = base::ListenUDP("127.0.0.1:0").conn;
    const base::UDPAddr selfAddr = *self->LocalAddr().Endpoint();
    // The datagrams are sent before the waiter starts and queue in the receive buffer of `self`,
    // so the waiter meets the unwanted ones first and has to read past them.
    auto sendAs = [&](std::string_view key, std::string sid, bool response) {
      msg::NatHoleSid m;
      m.TransactionID = "tx-peer";
      m.Sid = std::move(sid);
      m.Response = response;
      std::vector<uint8_t> d;
      ASSERT_FALSE(EncodeMessage(m, key, &d));
      (void)peer->WriteTo(d, selfAddr);  // the reader checks what arrives
    };
    sendAs("other key", "sid-1", false);
    // Encrypted with the right key but for another session: decoding succeeds, and only the id
    // tells the waiter to skip it.
    sendAs(kKey, "sid-2", false);
    sendAs(kKey, "sid-1", false);  // a probe: the sender goes on, the receiver answers
    // A sender returns only on a datagram marked as a response; without this one it would wait
    // until the watchdog time runs out.
    if (role == "sender") sendAs(kKey, "sid-1", true);
    WaitResult r =
        waitDetectMessage(base::Background(), self, "sid-1", kKey, base::testutil::kWatchdog, role);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.raddr, *peer->LocalAddr().Endpoint());
    if (role == "receiver") {
      uint8_t buf[1024];
      // fails only when closed or without deadlines
      (void)peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
      base::UDPConn::ReadFromResult echo = peer->ReadFrom(buf);
      ASSERT_FALSE(echo.err);
      msg::NatHoleSid m;
      ASSERT_FALSE(DecodeMessageInto(std::span<const uint8_t>(buf, echo.n), kKey, m));
      // The answer repeats the probe's transaction id and sets `Response`, the mark that a
      // sender's waiter needs in order to finish.
      EXPECT_TRUE(m.Response);
      EXPECT_EQ(m.TransactionID, "tx-peer");
    }
    (void)self->Close();  // nothing to do if closing fails
    (void)peer->Close();  // nothing to do if closing fails
  }
}

// Two sides on loopback punch to each other: the receiver answers the sender's probe, the
// sender returns on the answer; the receiver's extra sockets are closed when it returns.
TEST_F(NatHoleTest, SenderAndReceiverMeet) {
  base::UDPConnPtr a = base::ListenUDP("127.0.0.1:0").conn;
  base::UDPConnPtr b = base::ListenUDP("127.0.0.1:0").conn;
  const std::string aAddr = a->LocalAddr().String();
  const std::string bAddr = b->LocalAddr().String();
  msg::NatHoleResp toSender = Reply("sender", {bAddr});
  toSender.DetectBehavior.ReadTimeoutMs = 30000;
  msg::NatHoleResp toReceiver = Reply("receiver", {aAddr});
  toReceiver.DetectBehavior.ListenRandomPorts = 3;
  toReceiver.DetectBehavior.ReadTimeoutMs = 30000;
  MakeHoleResult sender, receiver;
  // Each call blocks until it hears the other side, so they need a task each. Their starting order
  // does not matter: both sockets are already bound, and an early probe waits in the receive
  // buffer.
  base::Task tr = base::Go([&] { receiver = MakeHole(base::Background(), b, toReceiver, kKey); });
  base::Task ts = base::Go([&] { sender = MakeHole(base::Background(), a, toSender, kKey); });
  ts.Join();
  tr.Join();
  ASSERT_FALSE(sender.err) << sender.err.Text();
  ASSERT_FALSE(receiver.err) << receiver.err.Text();
  EXPECT_EQ(sender.conn, a);
  // The receiver also probes from its three extra sockets, but those probes are not responses. The
  // sender must therefore report the address of `b`, which answered it.
  EXPECT_EQ(sender.raddr.String(), bAddr);
  EXPECT_EQ(receiver.conn, b);
  EXPECT_EQ(receiver.raddr.String(), aAddr);
  (void)a->Close();  // nothing to do if closing fails
  (void)b->Close();  // nothing to do if closing fails
}

using base::testutil::OpenDescriptors;

// Several sockets: a probe that reached the punching socket before the attempt began is the
// result, whenever its waiter hands it over and however long the wait time; the extra sockets
// are closed when MakeHole returns.
TEST_F(NatHoleTest, CollectorKeepsAProbeThatCameFirst) {
  base::UDPConnPtr self = base::ListenUDP("127.0.0.1:0").conn;
  base::UDPConnPtr peer = base::ListenUDP("127.0.0.1:0").conn;
  msg::NatHoleSid probe;
  probe.TransactionID = "tx-peer";
  probe.Sid = "sid-1";
  std::vector<uint8_t> d;
  ASSERT_FALSE(EncodeMessage(probe, kKey, &d));
  ASSERT_FALSE(peer->WriteTo(d, *self->LocalAddr().Endpoint()).err);
  msg::NatHoleResp resp = Reply("receiver", {"127.0.0.1:9"});
  resp.DetectBehavior.ListenRandomPorts = 3;
  // An hour is far beyond the watchdog, so the test cannot pass by way of the collector's
  // time-out.
  resp.DetectBehavior.ReadTimeoutMs = 60 * 60 * 1000;
  // Counted while `self` and `peer` are open and compared before they are closed, so a difference
  // comes from the sockets that `MakeHole` opened.
  const size_t fds = OpenDescriptors();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  MakeHoleResult r;
  base::DoneSignal returned;
  base::Task t = base::Go([&, &ctx = ctx] {
    r = MakeHole(ctx, self, resp, kKey);
    returned.Close();
  });
  const bool inTime = returned.WaitFor(base::testutil::kWatchdog);
  // Ends an attempt that is still stuck, so that `Join` returns. The assertions come after it
  // because leaving the test earlier would destroy locals that the task still uses.
  cancel();
  t.Join();
  ASSERT_TRUE(inTime) << "the probe that came first was lost";
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.conn, self);
  EXPECT_EQ(r.raddr, *peer->LocalAddr().Endpoint());
  EXPECT_EQ(OpenDescriptors(), fds) << "an extra socket was left open";
  (void)self->Close();  // nothing to do if closing fails
  (void)peer->Close();  // nothing to do if closing fails
}

// A scripted relay side of the transporter: answers each request with what `answer` makes.
class ScriptedTransporter final : public transport::MessageTransporter {
 public:
  explicit ScriptedTransporter(std::function<msg::MessagePtr(const msg::MessagePtr&)> answer)
      : answer_(std::move(answer)) {}
  bool Dispatch(msg::MessagePtr, std::string_view) override { return false; }
  bool DispatchWithType(msg::MessagePtr, std::string_view, std::string_view) override {
    return false;
  }
  base::Error Do(const base::Context& ctx, msg::MessagePtr request, std::string_view laneKey,
                 std::string_view replyType, msg::MessagePtr* reply) override {
    lanes.push_back(std::string(laneKey));
    EXPECT_EQ(replyType, "NatHoleResp");
    *reply = answer_(request);
    // A null answer plays a silent server: the call blocks until the context ends and returns its
    // error. The caller must therefore pass a context with a deadline; a background context would
    // block for ever.
    if (!*reply) {
      base::Select(base::DoneCase(ctx.Done()));
      return ctx.Err();
    }
    return {};
  }
  base::Error Send(msg::MessagePtr) override { return {}; }
  // The lane key of each request, oldest first, so `back()` belongs to the latest call.
  std::vector<std::string> lanes;

 private:
  std::function<msg::MessagePtr(const msg::MessagePtr&)> answer_;
};

TEST_F(NatHoleTest, PreCheckAndExchangeInfoReadTheReply) {
  auto resp = [](std::string error, std::vector<std::string> candidates) {
    auto r = std::make_shared<msg::NatHoleResp>();
    r->Error = std::move(error);
    r->CandidateAddrs = std::move(candidates);
    return r;
  };
  struct Case {
    const char* name;
    msg::MessagePtr reply;  // nullptr: none before the time-out
    std::string precheck, exchange;
  };
  // The two calls read the same reply differently. `PreCheck` returns a refusal word for word and
  // accepts a reply without candidates, while `ExchangeInfo` adds a prefix and treats missing
  // candidates as an error. For silence, the 20 ms time-out has to become the context's deadline.
  const Case cases[] = {
      {"accepted", resp("", {"1.2.3.4:5"}), "", ""},
      {"refused", resp("proxy not found", {}), "proxy not found",
       "natHoleRespMsg get error info: proxy not found"},
      {"no candidates", resp("", {}), "", "natHoleRespMsg get empty candidate addresses"},
      {"another record", std::make_shared<msg::Pong>(),
       "get natHoleRespMsg error: invalid message type",
       "get natHoleRespMsg error: invalid message type"},
      {"silence", nullptr, "get natHoleRespMsg error: context deadline exceeded",
       "get natHoleRespMsg error: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::MessagePtr sent;
    ScriptedTransporter t([&](const msg::MessagePtr& m) {
      sent = m;
      return c.reply;
    });
    EXPECT_EQ(PreCheck(base::Background(), t, "team.ssh", 20ms).Text(), c.precheck);
    // Points into the request held by `sent`, which the `ExchangeInfo` call below replaces, so the
    // checks on `visitor` have to come before it.
    auto* visitor = dynamic_cast<msg::NatHoleVisitor*>(sent.get());
    ASSERT_TRUE(visitor);
    EXPECT_TRUE(visitor->PreCheck);
    EXPECT_EQ(visitor->ProxyName, "team.ssh");
    // The lane must be the request's own transaction id, by which the reply is matched to it.
    EXPECT_EQ(t.lanes.back(), visitor->TransactionID);

    auto m = std::make_shared<msg::NatHoleClient>();
    m->TransactionID = "tx-9";
    ExchangeResult r = ExchangeInfo(base::Background(), t, "tx-9", m, 20ms);
    EXPECT_EQ(r.err.Text(), c.exchange);
    // A reply is handed out only on success; with an error the pointer is null, even when the
    // server did answer.
    EXPECT_EQ(r.resp != nullptr, c.exchange.empty());
    EXPECT_EQ(t.lanes.back(), "tx-9");
  }
}

}  // namespace
}  // namespace qev::nathole
