// The write path: frames written from their senders' tasks, frames queued behind such a write,
// the send task's joined writes, urgent frames ahead of bulk, and failures on both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_util.h"

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::GatedConn;
using testing::Harness;

// Waits until n frames wait in the session's send queue. A frame of the set-up (an Ack, a ping's
// reply) can still be counted for a moment after the peer has read it: a test that holds the
// connection waits for 0 first, so that the count is its own frames'.
bool WaitQueued(Session& session, uint32_t n) {
  for (auto until = std::chrono::steady_clock::now() + testing::kWatchdog;
       std::chrono::steady_clock::now() < until;) {
    if (SessionTestHooks::QueuedFrames(session) == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits until the send task waits with bulk held back, its timer armed (after its last write: a
// look it re-arms later would miss an advance of the fake clock made before).
bool WaitHeldWait(Session& session) {
  for (auto until = std::chrono::steady_clock::now() + testing::kWatchdog;
       std::chrono::steady_clock::now() < until;) {
    if (SessionTestHooks::WaitsWithBulkHeld(session)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A session whose connection writes through a gate, with three streams the peer opened.
struct Gated {
  explicit Gated(base::Clock* clock = nullptr)
      : h(true, {}, clock, [this](base::ConnPtr conn) {
          gate = std::make_shared<GatedConn>(std::move(conn));
          return gate;
        }) {
    for (uint32_t id : {2u, 4u, 6u}) streams.push_back(h.AcceptFromPeer(id));
  }

  bool WaitQueued(uint32_t n) { return yamux::WaitQueued(*h.session, n); }

  std::shared_ptr<GatedConn> gate;  // set while h is made
  Harness h;
  std::vector<StreamPtr> streams;
};

// Holds the connection inside a write of stream 2's "first", then queues stream 4's "second"
// and stream 6's "third" behind it.
struct ThreeWrites {
  explicit ThreeWrites(Gated& g) : before(g.gate->Passed()) {
    EXPECT_TRUE(g.WaitQueued(0));
    g.gate->Hold();
    a = std::make_unique<Async>([&] { first = g.streams[0]->Write(base::AsBytes("first")); });
    EXPECT_TRUE(g.gate->WaitEntered(before + 1));
    b = std::make_unique<Async>([&] { second = g.streams[1]->Write(base::AsBytes("second")); });
    EXPECT_TRUE(g.WaitQueued(1));
    c = std::make_unique<Async>([&] { third = g.streams[2]->Write(base::AsBytes("third")); });
    EXPECT_TRUE(g.WaitQueued(2));
  }
  bool Finish() { return a->Finish("first") && b->Finish("second") && c->Finish("third"); }

  const int before;
  base::IoResult first, second, third;
  std::unique_ptr<Async> a, b, c;
};

TEST(SendPath, FramesQueuedBehindAWriteFollowItInOneWrite) {
  Gated g;
  ThreeWrites w(g);
  g.gate->Release();
  ASSERT_TRUE(w.Finish());
  EXPECT_FALSE(w.first.err);
  EXPECT_FALSE(w.second.err);
  EXPECT_FALSE(w.third.err);
  EXPECT_EQ(w.third.n, 5u);
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 2, 5).payload), "first");
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 4, 6).payload), "second");
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 6, 5).payload), "third");
  EXPECT_EQ(g.gate->Passed() - w.before, 2);
  // With the queue empty again, the next frame goes out from its sender at once.
  EXPECT_EQ(SessionTestHooks::QueuedFrames(*g.h.session), 0u);
  EXPECT_FALSE(g.streams[0]->Write(base::AsBytes("again")).err);
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 2, 5).payload), "again");
}

TEST(SendPath, ASmallWriteGoesAheadOfBulkAndBulkStreamsTakeTurns) {
  Gated g;
  g.streams.push_back(g.h.AcceptFromPeer(8));
  // Room for bulk writes of more than one turn; the ping's reply shows the room is there.
  constexpr uint32_t kTurn = SendSchedule::kTurnBytes;
  g.h.peer.Send(kTypeWindowUpdate, 0, 4, kTurn);
  g.h.peer.Send(kTypeWindowUpdate, 0, 6, kTurn);
  g.h.peer.ExpectNothingSent();
  ASSERT_TRUE(g.WaitQueued(0));
  const int before = g.gate->Passed();
  g.gate->Hold();
  base::IoResult first, bulk4, bulk6, small;
  Async a([&] { first = g.streams[0]->Write(base::AsBytes("first")); });
  ASSERT_TRUE(g.gate->WaitEntered(before + 1));
  const std::string big4(kTurn + 10, '4');
  const std::string big6(kTurn + 20, '6');
  Async b([&] { bulk4 = g.streams[1]->Write(base::AsBytes(big4)); });
  ASSERT_TRUE(g.WaitQueued(1));
  Async c([&] { bulk6 = g.streams[2]->Write(base::AsBytes(big6)); });
  ASSERT_TRUE(g.WaitQueued(2));
  Async d([&] { small = g.streams[3]->Write(base::AsBytes("small")); });
  ASSERT_TRUE(g.WaitQueued(3));
  g.gate->Release();
  // Read while the writes go on: they hold more than the socket does.
  const uint32_t chunk = SendSchedule::kBlockingChunkBody;  // no probe
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 2, 5).payload), "first");
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 8, 5).payload), "small");
  // The two bulk writes arrive in chunks, a turn's chunks of one stream after the other, each
  // write whole and in order.
  const uint32_t turn_chunks = kTurn / chunk;
  const uint32_t left = kTurn - turn_chunks * chunk;
  std::string got4, got6;
  for (uint32_t i = 0; i < turn_chunks; ++i) {
    got4 += base::AsString(g.h.peer.Expect(kTypeData, 0, 4, chunk).payload);
  }
  for (uint32_t i = 0; i < turn_chunks; ++i) {
    got6 += base::AsString(g.h.peer.Expect(kTypeData, 0, 6, chunk).payload);
  }
  got4 += base::AsString(g.h.peer.Expect(kTypeData, 0, 4, left + 10).payload);
  got6 += base::AsString(g.h.peer.Expect(kTypeData, 0, 6, left + 20).payload);
  EXPECT_EQ(got4, big4);
  EXPECT_EQ(got6, big6);
  ASSERT_TRUE(a.Finish("first") && b.Finish("bulk 4") && c.Finish("bulk 6") && d.Finish("small"));
  EXPECT_FALSE(first.err);
  EXPECT_EQ(bulk4.n, big4.size());
  EXPECT_EQ(bulk6.n, big6.size());
  EXPECT_EQ(small.n, 5u);
  g.h.peer.ExpectNothingSent();
}

// A probe whose connection holds what the test says.
class HeldProbe final : public base::TCPSendProbe {
 public:
  std::optional<base::TCPSendStats> Sample() override {
    base::TCPSendStats s;
    s.in_flight = held.load();
    s.delivery_rate = 1'000'000;
    s.min_rtt = 10ms;  // a product far under the floor: the bound is the floor
    return s;
  }
  std::atomic<uint64_t> held{0};
};

TEST(SendPath, BulkWaitsWhileTheConnectionHoldsItsBoundAndSmallAndUrgentWritesDoNot) {
  auto probe = std::make_shared<HeldProbe>();
  probe->held = 10 * 1024 * 1024;
  Harness h(true, [&](Config& c) { c.SendProbe = probe; });
  StreamPtr bulk = h.AcceptFromPeer(2);
  StreamPtr game = h.AcceptFromPeer(4);
  const std::string big(2 * WriteClass::kSmallBody, 'b');
  base::IoResult bulk_put, game_put;
  ASSERT_TRUE(WaitQueued(*h.session, 0));
  Async b([&] { bulk_put = bulk->Write(base::AsBytes(big)); });
  // Held back in the queue (the ping's reply comes next), while a small write goes at once.
  ASSERT_TRUE(WaitQueued(*h.session, 1));
  h.peer.ExpectNothingSent();
  for (const char* text : {"move", "jump"}) {
    game_put = game->Write(base::AsBytes(text));
    EXPECT_FALSE(game_put.err);
    EXPECT_EQ(base::AsString(h.peer.Expect(kTypeData, 0, 4, 4).payload), text);
  }
  // A stream marked urgent (a UDP work connection) goes at once with a write of bulk's size.
  StreamPtr datagrams = h.AcceptFromPeer(6);
  datagrams->SetUrgent();
  const std::string burst(2 * WriteClass::kSmallBody, 'u');
  EXPECT_FALSE(datagrams->Write(base::AsBytes(burst)).err);
  EXPECT_EQ(base::AsString(h.peer.Expect(kTypeData, 0, 6, burst.size()).payload), burst);
  EXPECT_FALSE(b.Done());
  // The connection drains: the bulk goes.
  probe->held = 0;
  EXPECT_EQ(base::AsString(h.peer.Expect(kTypeData, 0, 2, big.size()).payload), big);
  ASSERT_TRUE(b.Finish("bulk"));
  EXPECT_EQ(bulk_put.n, big.size());
  // With room, bulk goes straight from its writer again.
  EXPECT_FALSE(bulk->Write(base::AsBytes(big)).err);
  EXPECT_EQ(base::AsString(h.peer.Expect(kTypeData, 0, 2, big.size()).payload), big);
  EXPECT_EQ(SessionTestHooks::QueuedFrames(*h.session), 0u);
}

// However many frames wait, an urgent frame queued last goes in the send task's next write.
TEST(SendPath, AnUrgentFrameQueuedBehindManyBulkFramesGoesInTheNextWrite) {
  Gated g;
  constexpr int kBulk = 130;  // more than the send queue and the schedule took at once
  std::vector<StreamPtr> bulk;
  for (int i = 0; i < kBulk; ++i) bulk.push_back(g.h.AcceptFromPeer(100 + 2 * i));
  ASSERT_TRUE(g.WaitQueued(0));
  const int before = g.gate->Passed();
  g.gate->Hold();
  Async first([&] { EXPECT_FALSE(g.streams[0]->Write(base::AsBytes("first")).err); });
  ASSERT_TRUE(g.gate->WaitEntered(before + 1));
  const std::string big(2 * WriteClass::kSmallBody, 'b');
  std::vector<std::unique_ptr<Async>> writers;
  for (int i = 0; i < kBulk; ++i) {
    writers.push_back(std::make_unique<Async>(
        [&, i] { EXPECT_EQ(bulk[i]->Write(base::AsBytes(big)).n, big.size()); }));
  }
  ASSERT_TRUE(g.WaitQueued(kBulk));
  Async urgent([&] { EXPECT_FALSE(g.streams[1]->Write(base::AsBytes("urgent")).err); });
  ASSERT_TRUE(g.WaitQueued(kBulk + 1));
  g.gate->Release();
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 2, 5).payload), "first");
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 4, 6).payload), "urgent");
  for (int i = 0; i < kBulk; ++i) EXPECT_EQ(g.h.peer.Next().payload.size(), big.size());
  ASSERT_TRUE(first.Finish("first") && urgent.Finish("urgent"));
  for (auto& w : writers) ASSERT_TRUE(w->Finish("a bulk write"));
}

// A lone bulk write goes out in chunks. Without a probe, once a write has waited for the
// connection (a full KCP window), each write holds one chunk: a frame queued meanwhile waits
// for that one only.
TEST(SendPath, OnceWritesWaitAnUrgentFrameWaitsBehindOneChunk) {
  base::FakeClock clock;
  Gated g(&clock);
  StreamPtr bulk = g.h.AcceptFromPeer(8, 1 << 20);
  ASSERT_TRUE(g.WaitQueued(0));
  const int before = g.gate->Passed();
  g.gate->Hold();
  const std::string big(1 << 20, 'b');
  base::IoResult put;
  Async b([&] { put = bulk->Write(base::AsBytes(big)); });
  ASSERT_TRUE(g.gate->WaitEntered(before + 1));
  clock.Advance(SessionTestHooks::kWaitedWrite);  // the write waits
  Async urgent([&] { EXPECT_FALSE(g.streams[0]->Write(base::AsBytes("urgent")).err); });
  ASSERT_TRUE(g.WaitQueued(2));
  g.gate->Release();
  const uint32_t chunk = SendSchedule::kBlockingChunkBody;  // no probe
  const size_t first_write = 4 * chunk;  // a batch of 64 KiB: no write had waited yet
  base::Bytes got = g.h.peer.ExpectData(8, first_write);
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 2, 6).payload), "urgent");
  base::Bytes rest = g.h.peer.ExpectData(8, big.size() - first_write);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(base::AsString(got), big);
  ASSERT_TRUE(b.Finish("bulk") && urgent.Finish("urgent"));
  EXPECT_EQ(put.n, big.size());
  const std::vector<size_t> sizes = g.gate->WriteSizes();
  ASSERT_GT(sizes.size(), static_cast<size_t>(before) + 1);
  for (size_t i = static_cast<size_t>(before) + 1; i < sizes.size(); ++i) {
    EXPECT_LE(sizes[i], 2 * kHeaderSize + chunk + 6) << "write " << i;
  }
}

// Urgent traffic that keeps the connection full does not stop held bulk: after the floor's
// urgent bytes a bulk chunk goes, past the bound.
TEST(SendPath, AFloodOfUrgentWritesLetsHeldBulkThrough) {
  auto probe = std::make_shared<HeldProbe>();
  probe->held = 10 * 1024 * 1024;
  Harness h(true, [&](Config& c) { c.SendProbe = probe; });
  StreamPtr bulk = h.AcceptFromPeer(2);
  StreamPtr flood = h.AcceptFromPeer(4, 1 << 20);
  flood->SetUrgent();
  const std::string big(2 * WriteClass::kSmallBody, 'b');
  base::IoResult bulk_put;
  ASSERT_TRUE(WaitQueued(*h.session, 0));
  Async b([&] { bulk_put = bulk->Write(base::AsBytes(big)); });
  ASSERT_TRUE(WaitQueued(*h.session, 1));  // held while the flood goes
  h.peer.ExpectNothingSent();
  const std::string datagrams(SendSchedule::kChunkBody, 'u');
  constexpr size_t kFloorWrites = SendSchedule::kFloorUrgentChunks;
  for (size_t i = 0; i < kFloorWrites; ++i) {
    EXPECT_FALSE(flood->Write(base::AsBytes(datagrams)).err);
    (void)h.peer.Expect(kTypeData, 0, 4, static_cast<uint32_t>(datagrams.size()));
  }
  Async more([&] { EXPECT_FALSE(flood->Write(base::AsBytes(datagrams)).err); });
  EXPECT_EQ(base::AsString(h.peer.Expect(kTypeData, 0, 2, big.size()).payload), big);
  (void)h.peer.Expect(kTypeData, 0, 4, static_cast<uint32_t>(datagrams.size()));
  ASSERT_TRUE(b.Finish("bulk") && more.Finish("the flood"));
  EXPECT_EQ(bulk_put.n, big.size());
}

// Compressed bulk makes small frames: a stream that writes them fast is bulk once past its
// burst, and waits with bulk while another stream's small write goes.
TEST(SendPath, AStreamThatWritesSmallFramesFastIsBulk) {
  base::FakeClock clock;
  auto probe = std::make_shared<HeldProbe>();
  probe->held = 10 * 1024 * 1024;
  Harness h(
      true, [&](Config& c) { c.SendProbe = probe; }, &clock);
  StreamPtr compressed = h.AcceptFromPeer(2, 1 << 20);
  StreamPtr game = h.AcceptFromPeer(4);
  const std::string frame(2048, 'c');
  const size_t burst = static_cast<size_t>(WriteClass::kBurst) / frame.size();
  for (size_t i = 0; i < burst; ++i) {
    ASSERT_FALSE(compressed->Write(base::AsBytes(frame)).err);
    (void)h.peer.Expect(kTypeData, 0, 2, static_cast<uint32_t>(frame.size()));
  }
  ASSERT_TRUE(WaitQueued(*h.session, 0));
  Async held([&] { EXPECT_FALSE(compressed->Write(base::AsBytes(frame)).err); });
  ASSERT_TRUE(WaitQueued(*h.session, 1));
  h.peer.ExpectNothingSent();
  EXPECT_FALSE(game->Write(base::AsBytes("move")).err);
  EXPECT_EQ(base::AsString(h.peer.Expect(kTypeData, 0, 4, 4).payload), "move");
  EXPECT_FALSE(held.Done());
  // The connection drains: the held frame goes once the send task looks again. The send task
  // wrote "move", so it arms its look anew first.
  ASSERT_TRUE(WaitHeldWait(*h.session));
  probe->held = 0;
  clock.Advance(BulkBound::kMaxHoldWait);
  (void)h.peer.Expect(kTypeData, 0, 2, static_cast<uint32_t>(frame.size()));
  ASSERT_TRUE(held.Finish("the held write"));
}

TEST(SendPath, AJoinedWriteThatFailsReportsEachFrame) {
  Gated g;
  ThreeWrites w(g);
  // The joined write of "second" and "third" stops right after the first of them.
  g.gate->FailWrite(w.before + 2, kHeaderSize + 6, base::kErrBrokenPipe);
  g.gate->Release();
  ASSERT_TRUE(w.Finish());
  EXPECT_FALSE(w.first.err);
  EXPECT_FALSE(w.second.err);
  EXPECT_EQ(w.third.err, base::kErrBrokenPipe);
  EXPECT_EQ(w.third.n, 0u);
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 2, 5).payload), "first");
  EXPECT_EQ(base::AsString(g.h.peer.Expect(kTypeData, 0, 4, 6).payload), "second");
  EXPECT_TRUE(g.h.peer.DrainToEnd().empty());
  EXPECT_EQ(g.h.session->AcceptStream().err, base::kErrBrokenPipe);
  EXPECT_TRUE(g.h.log->Has("[ERR] yamux: Failed to write header: broken pipe"));
}

TEST(SendPath, AFailedDirectWriteEndsTheSession) {
  Gated g;
  g.gate->FailWrite(g.gate->Passed() + 1, kHeaderSize + 4, base::kErrConnReset);
  base::IoResult put = g.streams[0]->Write(base::AsBytes("payload"));
  EXPECT_EQ(put.err, base::kErrConnReset);
  EXPECT_EQ(put.n, 0u);
  EXPECT_TRUE(g.h.session->CloseChan().WaitFor(testing::kWatchdog));
  EXPECT_EQ(g.h.session->AcceptStream().err, base::kErrConnReset);
  EXPECT_TRUE(g.h.log->Has("[ERR] yamux: Failed to write body: connection reset by peer"));
  EXPECT_EQ(g.streams[1]->Write(base::AsBytes("x")).err, kErrStreamClosed);
}

TEST(SendPath, AStalledConnectionBoundsQueuedFramesAndCloseEndsTheRest) {
  base::FakeClock clock;
  Gated g(&clock);
  ASSERT_TRUE(g.WaitQueued(0));  // "first" is written from its sender, with no timer
  g.gate->Hold();
  const int before = g.gate->Passed();
  base::IoResult first, second;
  Async a([&] { first = g.streams[0]->Write(base::AsBytes("first")); });
  ASSERT_TRUE(g.gate->WaitEntered(before + 1));
  Async b([&] { second = g.streams[1]->Write(base::AsBytes("second")); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the queued frame's write time-out
  clock.Advance(10s);
  ASSERT_TRUE(b.Finish("the queued write"));
  EXPECT_EQ(second.err, kErrConnectionWriteTimeout);
  EXPECT_FALSE(a.Done());
  // Closing the session closes the connection, which ends the write held inside it.
  (void)g.h.session->Close();  // nothing to do if closing fails
  ASSERT_TRUE(a.Finish("the held write"));
  EXPECT_EQ(first.err, kErrSessionShutdown);
  EXPECT_FALSE(g.h.log->Has("[ERR]"));
}

}  // namespace
}  // namespace qev::yamux
