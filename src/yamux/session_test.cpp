#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/task_faults.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_util.h"

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::Frame;
using testing::Harness;

constexpr uint32_t kTunnelWindow = 6291456;

TEST(Session, OpenAndAcceptFramesCarryTheWindowIncrement) {
  for (uint32_t window : {kInitialStreamWindow, kTunnelWindow}) {
    SCOPED_TRACE(window);
    const uint32_t increment = window - kInitialStreamWindow;  // 0 and 6029312
    for (bool client : {true, false}) {
      Harness h(client, [&](Config& c) { c.MaxStreamWindowSize = window; });
      const uint32_t first = client ? 1 : 2;
      for (uint32_t i = 0; i < 3; ++i) {
        StreamResult opened = h.session->OpenStream();
        ASSERT_FALSE(opened.err) << opened.err.Text();
        EXPECT_EQ(opened.stream->StreamID(), first + 2 * i);
        h.peer.Expect(kTypeWindowUpdate, kFlagSyn, first + 2 * i, increment);
      }
      // The parity of a peer's id is not examined.
      h.peer.Send(kTypeWindowUpdate, kFlagSyn, 101, increment);
      StreamResult accepted = h.session->AcceptStream();
      ASSERT_FALSE(accepted.err) << accepted.err.Text();
      EXPECT_EQ(accepted.stream->StreamID(), 101u);
      h.peer.Expect(kTypeWindowUpdate, kFlagAck, 101, increment);
      EXPECT_EQ(h.session->NumStreams(), 4u);
    }
  }
}

TEST(Session, StreamIdsRunOutBelowTheLimit) {
  for (bool client : {true, false}) {
    Harness h(client, [](Config& c) { c.AcceptBacklog = 1; });
    const uint32_t last = client ? 4294967293u : 4294967292u;
    SessionTestHooks::SetNextStreamID(*h.session, last);
    StreamResult opened = h.session->OpenStream();
    ASSERT_FALSE(opened.err) << opened.err.Text();
    EXPECT_EQ(opened.stream->StreamID(), last);
    h.peer.Expect(kTypeWindowUpdate, kFlagSyn, last, 0);
    h.peer.Send(kTypeWindowUpdate, kFlagAck, last, 0);  // frees the only backlog slot
    // Each failed open gives its slot back, so the next one fails the same way at once.
    for (int i = 0; i < 3; ++i) {
      StreamResult more;
      Async open([&] { more = h.session->OpenStream(); });
      ASSERT_TRUE(open.Finish("an open past the last id"));
      EXPECT_EQ(more.err, kErrStreamsExhausted);
    }
  }
}

TEST(Session, OpensWaitForABacklogSlot) {
  Harness h(true, [](Config& c) { c.AcceptBacklog = 2; });
  StreamPtr first = h.session->OpenStream().stream;
  StreamPtr second = h.session->OpenStream().stream;
  ASSERT_TRUE(first && second);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, 0);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 3, 0);

  // Each way a slot comes free lets exactly one waiting open through.
  struct Case {
    const char* how;
    std::function<void()> free_slot;
    uint32_t opened_id;
  };
  const Case cases[] = {
      // Ack and Fin together: the stream is established and half-closed at once.
      {"ack", [&] { h.peer.Send(kTypeWindowUpdate, kFlagAck | kFlagFin, 1, 0); }, 5},
      {"reset", [&] { h.peer.Send(kTypeWindowUpdate, kFlagRst, 3, 0); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    StreamResult third;
    Async open([&] { third = h.session->OpenStream(); });
    h.peer.ExpectNothingSent();
    EXPECT_FALSE(open.Done());
    c.free_slot();
    ASSERT_TRUE(open.Finish("an open after a slot came free"));
    ASSERT_FALSE(third.err) << third.err.Text();
    h.peer.Expect(kTypeWindowUpdate, kFlagSyn, c.opened_id, 0);
  }
  // The Ack and Fin left the first stream half-closed by the peer: end of stream, writes go on.
  uint8_t buf[4];
  EXPECT_EQ(first->Read(buf).err, base::kEOF);
  EXPECT_FALSE(first->Write(base::AsBytes("ok")).err);
  h.peer.Expect(kTypeData, 0, 1, 2);

  StreamResult blocked;
  Async open([&] { blocked = h.session->OpenStream(); });
  h.peer.ExpectNothingSent();
  (void)h.session->Close();  // nothing to do if closing fails
  ASSERT_TRUE(open.Finish("an open when the session ends"));
  EXPECT_EQ(blocked.err, kErrSessionShutdown);
}

struct FaultCase {
  const char* name;
  std::function<void(testing::RawPeer&)> script;
  base::Error cause;
  const char* log;     // a line that must be logged; nullptr: nothing is logged
  bool sends_go_away;  // GoAway with ProtocolError before the end
};

// A session one of whose loops cannot start is not made: the error says why, its connection
// is closed and none of its loops is left running.
TEST(Session, SessionWithoutItsTasksIsRefused) {
  const size_t before = base::LiveTaskCount();
  for (size_t loop = 0; loop < 3; ++loop) {
    SCOPED_TRACE(loop);
    auto [conn, peer] = base::NewPipe();
    base::testutil::FailTaskStarts(1, loop);
    SessionResult r = Client(conn, std::nullopt);
    base::testutil::FailTaskStarts(0);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(base::Is(r.err, base::kErrTaskStart)) << r.err.Text();
    EXPECT_EQ(r.session, nullptr);
    uint8_t b[1];
    (void)peer->SetReadDeadline(base::Now() + 30s);  // fails only when closed or without deadlines
    EXPECT_TRUE(base::Is(peer->Read(b).err, base::kEOF)) << "the connection was left open";
    EXPECT_TRUE(base::WaitLiveTaskCount(before));
  }
}

TEST(Session, PeerFaultsEndTheSession) {
  const std::string window_full(kInitialStreamWindow, 'x');
  const FaultCase cases[] = {
      {"version 1",
       [](testing::RawPeer& p) {
         const uint8_t frame[12] = {1, kTypePing, 0, kFlagSyn};
         p.SendRaw(frame);
       },
       kErrInvalidVersion, "[ERR] yamux: Invalid protocol version: 1", false},
      {"type 4", [](testing::RawPeer& p) { p.Send(4, 0, 0, 0); }, kErrInvalidMsgType, nullptr,
       false},
      {"duplicate syn",
       [](testing::RawPeer& p) {
         p.Send(kTypeWindowUpdate, kFlagSyn, 3, 0);
         p.Send(kTypeWindowUpdate, kFlagSyn, 3, 0);
       },
       kErrDuplicateStream, "[ERR] yamux: duplicate stream declared", true},
      {"data beyond the window",
       [&](testing::RawPeer& p) {
         p.Send(kTypeWindowUpdate, kFlagSyn, 3, 0);
         p.SendData(3, window_full);
         p.SendData(3, "0123456789");
       },
       kErrRecvWindowExceeded,
       "[ERR] yamux: receive window exceeded (stream: 3, remain: 0, recv: 10)", true},
      {"second fin",
       [](testing::RawPeer& p) {
         p.Send(kTypeWindowUpdate, kFlagSyn, 3, 0);
         p.Send(kTypeWindowUpdate, kFlagFin, 3, 0);
         p.Send(kTypeWindowUpdate, kFlagFin, 3, 0);
       },
       kErrUnexpectedFlag, "[ERR] yamux: unexpected FIN flag in state 5", true},
      {"go away protocol error",
       [](testing::RawPeer& p) { p.Send(kTypeGoAway, 0, 0, kGoAwayProtoErr); }, kErrGoAwayProtocol,
       "[ERR] yamux: received protocol error go away", false},
      {"go away internal error",
       [](testing::RawPeer& p) { p.Send(kTypeGoAway, 0, 0, kGoAwayInternalErr); },
       kErrGoAwayInternal, "[ERR] yamux: received internal error go away", false},
      {"go away unknown code", [](testing::RawPeer& p) { p.Send(kTypeGoAway, 0, 0, 7); },
       kErrGoAwayUnexpected, "[ERR] yamux: received unexpected go away", false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false);
    c.script(h.peer);
    ASSERT_TRUE(h.session->CloseChan().WaitFor(testing::kWatchdog));
    // nothing to do if closing fails
    (void)h.session->Close();  // returns once the session's own Close is done
    EXPECT_EQ(h.session->AcceptStream().err, c.cause);
    // An open names the cause too, and still reads as the end of the session.
    base::Error open = h.session->OpenStream().err;
    EXPECT_TRUE(base::Is(open, c.cause)) << open.Text();
    EXPECT_TRUE(base::Is(open, kErrSessionShutdown));

    std::vector<Frame> frames = h.peer.DrainToEnd();
    bool go_away = false;
    for (const Frame& f : frames) {
      if (f.type() == kTypeGoAway) {
        EXPECT_EQ(f.length(), kGoAwayProtoErr);
        go_away = true;
      }
    }
    EXPECT_EQ(go_away, c.sends_go_away);
    if (c.log) {
      EXPECT_TRUE(h.log->Has(c.log)) << c.log;
    } else {
      EXPECT_TRUE(h.log->Writes().empty()) << h.log->Writes().front();
    }
  }
}

TEST(Session, FramesForUnknownStreamsAreSkipped) {
  Harness h(false);
  h.peer.SendData(9, std::string(100, 'z'));
  h.peer.Send(kTypeWindowUpdate, 0, 7, 0);
  h.peer.Send(kTypePing, 0, 0, 12345);  // a reply nobody waits for
  // The next frames are read in step: the session is alive and answers.
  h.peer.ExpectNothingSent();
  EXPECT_TRUE(h.log->Has("[WARN] yamux: Discarding data for stream: 9"));
  EXPECT_TRUE(
      h.log->Has("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 "
                 "StreamID:7 Length:0"));
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(Session, FullAcceptQueueResetsNewStreams) {
  Harness h(false, [](Config& c) { c.AcceptBacklog = 2; });
  h.peer.Send(kTypeWindowUpdate, kFlagSyn, 1, 0);
  h.peer.Send(kTypeWindowUpdate, kFlagSyn, 3, 0);
  h.peer.Send(kTypeWindowUpdate, kFlagSyn, 5, 0);
  h.peer.Expect(kTypeWindowUpdate, kFlagRst, 5, 0);
  // A refused Data frame with Syn has its payload thrown away.
  h.peer.Send(kTypeData, kFlagSyn, 7, 6, base::AsBytes("abcdef"));
  h.peer.Expect(kTypeWindowUpdate, kFlagRst, 7, 0);
  h.peer.ExpectNothingSent();
  EXPECT_TRUE(h.log->Has("[WARN] yamux: backlog exceeded, forcing connection reset"));
  EXPECT_TRUE(h.log->Has("[WARN] yamux: Discarding data for stream: 7"));

  // The session goes on: the queued streams are accepted, and a new one fits again.
  for (uint32_t id : {1u, 3u}) {
    StreamResult got = h.session->AcceptStream();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.stream->StreamID(), id);
    h.peer.Expect(kTypeWindowUpdate, kFlagAck, id, 0);
  }
  h.AcceptFromPeer(9);
}

TEST(Session, LocalGoAwayRefusesNewStreams) {
  Harness h(false);
  StreamPtr open = h.AcceptFromPeer(1);
  ASSERT_FALSE(h.session->GoAway());
  h.peer.Expect(kTypeGoAway, 0, 0, kGoAwayNormal);
  h.peer.Send(kTypeWindowUpdate, kFlagSyn, 3, 0);
  h.peer.Expect(kTypeWindowUpdate, kFlagRst, 3, 0);
  // The stream opened before goes on.
  h.peer.SendData(1, "still here");
  EXPECT_EQ(testing::ReadN(*open, 10), "still here");
  ASSERT_FALSE(open->Write(base::AsBytes("yes")).err);
  h.peer.Expect(kTypeData, 0, 1, 3);
}

TEST(Session, RemoteGoAwayStopsOpensOnly) {
  Harness h(true);
  StreamPtr before = h.session->OpenStream().stream;
  ASSERT_TRUE(before);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, 0);
  h.peer.Send(kTypeGoAway, 0, 0, kGoAwayNormal);
  h.peer.ExpectNothingSent();  // the go-away has been handled
  EXPECT_EQ(h.session->OpenStream().err, kErrRemoteGoAway);
  StreamPtr accepted = h.AcceptFromPeer(2);
  h.peer.SendData(2, "hi");
  EXPECT_EQ(testing::ReadN(*accepted, 2), "hi");
  ASSERT_FALSE(before->Write(base::AsBytes("x")).err);
  h.peer.Expect(kTypeData, 0, 1, 1);
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(Session, AnswersPingsAndTimesItsOwn) {
  Harness h(true);
  h.peer.Send(kTypePing, kFlagSyn, 0, 5);
  h.peer.Expect(kTypePing, kFlagAck, 0, 5);

  PingResult pinged;
  Async ping([&] { pinged = h.session->Ping(); });
  Frame request = h.peer.Expect(kTypePing, kFlagSyn, 0, 0);
  h.peer.Send(kTypePing, kFlagAck, 0, request.length());
  ASSERT_TRUE(ping.Finish("a ping with its reply"));
  EXPECT_FALSE(pinged.err) << pinged.err.Text();
  EXPECT_GE(pinged.rtt, base::Duration::zero());

  // The next ping gets the next id.
  Async again([&] { pinged = h.session->Ping(); });
  h.peer.Expect(kTypePing, kFlagSyn, 0, 1);
  (void)h.session->Close();  // nothing to do if closing fails
  ASSERT_TRUE(again.Finish("a ping when the session ends"));
  EXPECT_EQ(pinged.err, kErrSessionShutdown);
}

TEST(Session, PingFloodTakesNoThreads) {
  Harness h(true);
  const size_t tasks_before = base::LiveTaskCount();
  constexpr uint32_t kFlood = 2000;
  std::vector<uint8_t> flood;
  for (uint32_t id = 0; id < kFlood; ++id) {
    Header hdr;
    hdr.Encode(kTypePing, kFlagSyn, 0, id);
    flood.insert(flood.end(), hdr.Bytes().begin(), hdr.Bytes().end());
  }
  size_t replies = 0;
  Async reader([&] {
    Frame f;
    while (!h.peer.Read(&f) && f.length() != 0x7fffffff) {
      EXPECT_EQ(f.hdr.String(), testing::RawPeer::ExpectedText(kTypePing, kFlagAck, 0, f.length()));
      ++replies;
    }
  });
  h.peer.SendRaw(flood);
  EXPECT_LE(base::LiveTaskCount(), tasks_before + 2);
  h.peer.Send(kTypePing, kFlagSyn, 0, 0x7fffffff);  // ends the reader, if it is not dropped
  // The marker itself may be dropped by a full backlog; keep offering it.
  while (!reader.Done()) {
    std::this_thread::sleep_for(1ms);
    h.peer.Send(kTypePing, kFlagSyn, 0, 0x7fffffff);
  }
  ASSERT_TRUE(reader.Finish());
  EXPECT_GE(replies, 1u);
  EXPECT_LE(replies, kFlood);
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(Session, UnansweredKeepAliveEndsTheSession) {
  base::FakeClock clock;
  Harness h(
      true,
      [](Config& c) {
        c.EnableKeepAlive = true;  // every 30 s, a reply within 10 s
      },
      &clock);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(29s);
  h.peer.ExpectNothingSent();
  clock.Advance(1s);
  h.peer.Expect(kTypePing, kFlagSyn, 0, 0);
  // Once the probe's reply is back, the ping's write has been reported: only the wait for its
  // reply is left, and that wait ends with the time-out after 10 s.
  h.peer.ExpectNothingSent();
  for (int i = 0; i < 3 && !h.session->CloseChan().WaitFor(2s); ++i) clock.Advance(10s);
  ASSERT_TRUE(h.session->IsClosed());
  EXPECT_EQ(h.session->AcceptStream().err, kErrKeepAliveTimeout);
  base::Error open = h.session->OpenStream().err;
  EXPECT_TRUE(base::Is(open, kErrSessionShutdown));
  EXPECT_TRUE(base::Is(open, kErrKeepAliveTimeout));
  EXPECT_EQ(open.Text(), "keepalive timeout");
  EXPECT_TRUE(h.log->Has("[ERR] yamux: keepalive failed: i/o deadline reached"));
}

TEST(Session, AnsweredKeepAliveGoesOn) {
  base::FakeClock clock;
  Harness h(
      true, [](Config& c) { c.EnableKeepAlive = true; }, &clock);
  for (uint32_t id = 0; id < 3; ++id) {
    clock.Advance(30s);
    h.peer.Expect(kTypePing, kFlagSyn, 0, id);
    h.peer.Send(kTypePing, kFlagAck, 0, id);
    // The ping has ended and the next one is armed once the keep-alive's task is done.
    ASSERT_TRUE(clock.WaitCallbacks());
  }
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(Session, UnacknowledgedOpenEndsTheSession) {
  base::FakeClock clock;
  Harness h(true, {}, &clock);  // 75 s for the Ack
  StreamPtr stream = h.session->OpenStream().stream;
  ASSERT_TRUE(stream);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, 0);
  StreamPtr acked = h.session->OpenStream().stream;
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 3, 0);
  h.peer.Send(kTypeWindowUpdate, kFlagAck, 3, 0);
  h.peer.ExpectNothingSent();
  clock.Advance(74s);
  EXPECT_FALSE(h.session->IsClosed());
  clock.Advance(1s);
  ASSERT_TRUE(h.session->CloseChan().WaitFor(testing::kWatchdog));
  EXPECT_TRUE(h.log->WaitFor("[ERR] yamux: aborted stream open (destination=" +
                             h.session->RemoteAddr().String() + "): i/o deadline reached"));
  // Every stream ends with the session (a second Close returns once the first is done).
  (void)h.session->Close();  // nothing to do if closing fails
  EXPECT_EQ(acked->Write(base::AsBytes("x")).err, kErrStreamClosed);
  EXPECT_EQ(h.session->NumStreams(), 0u);
}

TEST(Session, CloseIsIdempotentAndEndsEverything) {
  Harness h(true);
  StreamPtr stream = h.session->OpenStream().stream;
  ASSERT_TRUE(stream);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, 0);
  std::vector<std::unique_ptr<Async>> closers;
  for (int i = 0; i < 4; ++i) {
    closers.push_back(std::make_unique<Async>([&] { EXPECT_FALSE(h.session->Close()); }));
  }
  for (auto& c : closers) ASSERT_TRUE(c->Finish("Close"));
  EXPECT_TRUE(h.session->IsClosed());
  EXPECT_TRUE(h.session->CloseChan().IsClosed());
  EXPECT_EQ(h.session->OpenStream().err, kErrSessionShutdown);
  EXPECT_EQ(h.session->AcceptStream().err, kErrSessionShutdown);
  EXPECT_EQ(h.session->Ping().err, kErrSessionShutdown);
  EXPECT_EQ(h.session->GoAway(), kErrSessionShutdown);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_EQ(h.session->AcceptStreamWithContext(ctx).err, kErrSessionShutdown);
  cancel();
  EXPECT_EQ(h.session->NumStreams(), 0u);
  EXPECT_TRUE(h.peer.DrainToEnd().empty());  // no frame on the way out
}

// A connection whose first read fails, as a TLS handshake that the server's certificate fails
// does, and whose writes wait for that handshake and then fail as well.
class FailingHandshakeConn final : public base::Conn {
 public:
  explicit FailingHandshakeConn(base::Error err) : err_(std::move(err)) {}
  base::IoResult Read(std::span<uint8_t>) override {
    failed_.Close();
    return {0, err_};
  }
  base::IoResult Write(std::span<const uint8_t>) override {
    failed_.Wait();
    return {0, err_};
  }
  base::Error Close() override { return {}; }

 private:
  const base::Error err_;
  base::DoneSignal failed_;
};

// However the open races the end of the session, it reports why the session ended.
TEST(Session, OpenOnAFailedConnectionReportsItsCause) {
  const base::Error cause = base::NewError("tls: certificate signed by unknown authority");
  for (int attempt = 0; attempt < 20; ++attempt) {
    Config config = DefaultConfig();
    config.LogOutput = std::make_shared<testing::LogRecorder>();
    SessionResult made = Client(std::make_shared<FailingHandshakeConn>(cause), config);
    ASSERT_FALSE(made.err);
    StreamResult opened = made.session->OpenStream();
    EXPECT_EQ(opened.err.Text(), cause.Text()) << "attempt " << attempt;
    EXPECT_TRUE(base::Is(opened.err, cause));
    EXPECT_TRUE(base::Is(opened.err, kErrSessionShutdown));
    (void)made.session->Close();  // nothing to do if closing fails
  }
}

TEST(Session, AcceptGivesUpWithItsContext) {
  Harness h(false);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  StreamResult got;
  Async accept([&, ctx = ctx] { got = h.session->AcceptStreamWithContext(ctx); });
  cancel();
  ASSERT_TRUE(accept.Finish("an accept whose context ended"));
  EXPECT_EQ(got.err, base::kErrCanceled);
  EXPECT_FALSE(h.session->IsClosed());
}

// A connection that reports no addresses of its own.
class NoAddrConn final : public base::Conn {
 public:
  explicit NoAddrConn(base::ConnPtr inner) : inner_(std::move(inner)) {}
  base::IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }

 private:
  base::ConnPtr inner_;
};

TEST(Session, AddressesComeFromTheConnection) {
  auto [a, b] = testing::LocalPair();
  testing::RawPeer peer(b);
  Config config = DefaultConfig();
  config.LogOutput = std::make_shared<testing::LogRecorder>();
  SessionPtr plain = Client(std::make_shared<NoAddrConn>(a), config).session;
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->LocalAddr().String(), "yamux:local");
  EXPECT_EQ(plain->Addr().String(), "yamux:local");
  EXPECT_EQ(plain->RemoteAddr().String(), "yamux:remote");
  EXPECT_EQ(plain->RemoteAddr().Network(), "yamux");
  StreamPtr stream = plain->OpenStream().stream;
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->LocalAddr().String(), "yamux:local");
  EXPECT_EQ(stream->RemoteAddr().String(), "yamux:remote");
  (void)plain->Close();  // nothing to do if closing fails

  auto [c, d] = testing::TcpPair();
  SessionPtr socket = Server(c, config).session;
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->LocalAddr(), c->LocalAddr());
  EXPECT_EQ(socket->RemoteAddr(), c->RemoteAddr());
  (void)socket->Close();  // nothing to do if closing fails
  peer.Close();
}

// However the session ends (its owner's close, a peer that hangs up, an unanswered keep-alive,
// an open that is never acknowledged), the owner's Close returns only once none of the session's
// tasks and timers holds it any more: the owner's reference is the last, so the session and its
// connection go on the owner's task, never on one of the session's after the owner has moved on.
TEST(Session, OwnersCloseOutlastsEveryTaskOfTheSession) {
  struct Case {
    const char* name;
    bool keep_alive;
    std::function<void(Harness&, base::FakeClock&)> end;
  };
  const auto advance_until_closed = [](Harness& h, base::FakeClock& clock, base::Duration step) {
    for (int i = 0; i < 20 && !h.session->CloseChan().WaitFor(100ms); ++i) clock.Advance(step);
  };
  const Case cases[] = {
      {"owner's close", false, [](Harness&, base::FakeClock&) {}},
      {"peer hangs up", false,
       [](Harness& h, base::FakeClock&) {
         h.peer.Close();
         EXPECT_TRUE(h.session->CloseChan().WaitFor(testing::kWatchdog));
       }},
      {"unanswered keep-alive", true,
       [&](Harness& h, base::FakeClock& clock) {
         ASSERT_TRUE(clock.BlockUntilWaiters(1));
         clock.Advance(30s);
         h.peer.Expect(kTypePing, kFlagSyn, 0, 0);
         advance_until_closed(h, clock, 10s);
       }},
      {"unacknowledged open", false,
       [&](Harness& h, base::FakeClock& clock) {
         StreamPtr stream = h.session->OpenStream().stream;
         ASSERT_TRUE(stream);
         h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, 0);
         advance_until_closed(h, clock, 75s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Harness h(
        true, [&](Config& config) { config.EnableKeepAlive = c.keep_alive; }, &clock);
    c.end(h, clock);
    EXPECT_FALSE(h.session->Close());
    EXPECT_TRUE(h.session->IsClosed());
    EXPECT_EQ(h.session.use_count(), 1);
  }
}

}  // namespace
}  // namespace qev::yamux
