#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_util.h"

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::Frame;
using testing::Harness;
using testing::ReadN;

constexpr uint32_t kTunnelWindow = 6291456;

TEST(Stream, WritesAreSplitBySendWindow) {
  Harness h(true, [](Config& c) { c.MaxStreamWindowSize = kTunnelWindow; });
  StreamPtr stream = h.session->OpenStream().stream;
  ASSERT_TRUE(stream);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, kTunnelWindow - kInitialStreamWindow);
  EXPECT_EQ(stream->Write({}).n, 0u);
  h.peer.ExpectNothingSent();

  std::vector<uint8_t> data(1048576);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  base::IoResult put;
  Async write([&] { put = stream->Write(data); });
  // Before the Ack only the initial window may go.
  base::Bytes got = h.peer.ExpectData(1, kInitialStreamWindow);
  h.peer.ExpectNothingSent();
  h.peer.Send(kTypeWindowUpdate, kFlagAck, 1, kTunnelWindow - kInitialStreamWindow);
  base::Bytes rest = h.peer.ExpectData(1, 1048576 - kInitialStreamWindow);
  ASSERT_TRUE(write.Finish("a write given window"));
  EXPECT_FALSE(put.err) << put.err.Text();
  EXPECT_EQ(put.n, data.size());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, data);
}

TEST(Stream, WindowUpdatesOnlyPastHalfTheWindow) {
  for (uint32_t window : {kInitialStreamWindow, kTunnelWindow}) {
    SCOPED_TRACE(window);
    Harness h(false, [&](Config& c) { c.MaxStreamWindowSize = window; });
    StreamPtr stream = h.AcceptFromPeer(1, window - kInitialStreamWindow);
    const size_t half = window / 2;
    std::string chunk(half - 1, 'a');
    h.peer.SendData(1, chunk);
    EXPECT_EQ(ReadN(*stream, chunk.size()), chunk);
    h.peer.ExpectNothingSent();
    h.peer.SendData(1, "b");
    EXPECT_EQ(ReadN(*stream, 1), "b");
    // The update restores the peer's window to the whole window.
    h.peer.Expect(kTypeWindowUpdate, 0, 1, static_cast<uint32_t>(half));
    h.peer.SendData(1, "c");
    EXPECT_EQ(ReadN(*stream, 1), "c");
    h.peer.ExpectNothingSent();
  }
}

TEST(Stream, UpdateCountsWhatIsStillBuffered) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  h.peer.SendData(1, std::string(200000, 'x'));
  h.peer.ExpectNothingSent();  // the whole frame is in
  // Reading 140000 of 200000 frees 140000 but 60000 are still held: the peer may send
  // 262144 - 60000 more, of which 62144 it still had.
  EXPECT_EQ(ReadN(*stream, 140000).size(), 140000u);
  h.peer.Expect(kTypeWindowUpdate, 0, 1, 140000);
  EXPECT_EQ(ReadN(*stream, 60000).size(), 60000u);
  h.peer.ExpectNothingSent();
}

TEST(Stream, PeerHalfCloseEndsReadsNotWrites) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  h.peer.SendData(1, "hello");
  h.peer.Send(kTypeWindowUpdate, kFlagFin, 1, 0);
  EXPECT_EQ(ReadN(*stream, 5), "hello");
  uint8_t buf[8];
  for (int i = 0; i < 2; ++i) {
    base::IoResult r = stream->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, base::kEOF);
  }
  ASSERT_FALSE(stream->Write(base::AsBytes("bye")).err);
  h.peer.Expect(kTypeData, 0, 1, 3);
  EXPECT_EQ(h.session->NumStreams(), 1u);
  ASSERT_FALSE(stream->Close());
  h.peer.Expect(kTypeWindowUpdate, kFlagFin, 1, 0);
  EXPECT_EQ(h.session->NumStreams(), 0u);
  // Closed: a second Close sends nothing; writes fail.
  EXPECT_FALSE(stream->Close());
  h.peer.ExpectNothingSent();
  EXPECT_EQ(stream->Write(base::AsBytes("x")).err, kErrStreamClosed);
}

TEST(Stream, LocalCloseKeepsReadingUntilThePeersFin) {
  base::FakeClock clock;
  Harness h(false, {}, &clock);
  StreamPtr stream = h.AcceptFromPeer(1);
  ASSERT_FALSE(stream->Close());
  h.peer.Expect(kTypeWindowUpdate, kFlagFin, 1, 0);
  EXPECT_FALSE(stream->Close());
  h.peer.ExpectNothingSent();
  base::IoResult put = stream->Write(base::AsBytes("x"));
  EXPECT_EQ(put.n, 0u);
  EXPECT_EQ(put.err, kErrStreamClosed);

  std::string got;
  base::IoResult end;
  Async reader([&] {
    got = ReadN(*stream, 4);
    uint8_t buf[8];
    end = stream->Read(buf);
  });
  h.peer.SendData(1, "late");
  h.peer.Send(kTypeWindowUpdate, kFlagFin, 1, 0);
  ASSERT_TRUE(reader.Finish("reads after a local close"));
  EXPECT_EQ(got, "late");
  EXPECT_EQ(end.err, base::kEOF);
  // Both sides closed: the stream left the table and its close timer is gone.
  EXPECT_EQ(h.session->NumStreams(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A Fin for it now only draws the warning for a missing stream.
  h.peer.Send(kTypeWindowUpdate, kFlagFin, 1, 0);
  h.peer.ExpectNothingSent();
  EXPECT_TRUE(
      h.log->Has("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 "
                 "StreamID:1 Length:0"));
  EXPECT_FALSE(h.session->IsClosed());
}

TEST(Stream, ResetFailsReadsAndWrites) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  h.peer.SendData(1, "unread");
  h.peer.Send(kTypeWindowUpdate, kFlagRst, 1, 0);
  h.peer.ExpectNothingSent();  // both frames handled
  uint8_t buf[8];
  EXPECT_EQ(stream->Read(buf).err, kErrConnectionReset);
  EXPECT_EQ(stream->Write(base::AsBytes("x")).err, kErrConnectionReset);
  EXPECT_FALSE(stream->Close());
  h.peer.ExpectNothingSent();
  EXPECT_EQ(h.session->NumStreams(), 0u);
}

TEST(Stream, DataWithFinIsDeliveredBeforeTheEnd) {
  // A large window, so that reading the payload sends no window update.
  Harness h(false, [](Config& c) { c.MaxStreamWindowSize = kTunnelWindow; });
  // A payload larger than one socket read, so the Fin is seen while the bytes still arrive.
  const std::string payload(200000, 'p');
  for (uint32_t id = 1; id < 40; id += 2) {
    StreamPtr stream = h.AcceptFromPeer(id, kTunnelWindow - kInitialStreamWindow);
    std::string got;
    base::IoResult end;
    Async reader([&] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        base::IoResult r = stream->Read(buf);
        got.append(base::AsString(std::span(buf).first(r.n)));
        if (r.err) {
          end = r;
          return;
        }
      }
    });
    h.peer.SendData(id, payload, kFlagFin);
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_EQ(end.err, base::kEOF);
  }
}

TEST(Stream, ReadDeadlines) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  h.peer.SendData(1, "buffered");
  h.peer.ExpectNothingSent();
  // A passed deadline still gives what is buffered, then fails at once.
  ASSERT_FALSE(stream->SetReadDeadline(base::Now() - 1s));
  EXPECT_EQ(ReadN(*stream, 8), "buffered");
  uint8_t buf[8];
  base::IoResult r = stream->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, kErrTimeout);
  EXPECT_TRUE(base::IsTimeout(r.err));
  EXPECT_EQ(r.err.Text(), "i/o deadline reached");

  // A later deadline set while a read waits keeps it waiting; the zero time removes it.
  ASSERT_FALSE(stream->SetReadDeadline(base::Now() + 1h));
  Async reader([&] { r = stream->Read(buf); });
  ASSERT_FALSE(stream->SetReadDeadline(base::Now() + 2h));
  ASSERT_FALSE(stream->SetReadDeadline(base::Time{}));
  h.peer.SendData(1, "later");
  ASSERT_TRUE(reader.Finish());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(base::AsString(std::span(buf).first(r.n)), "later");
}

TEST(Stream, ShrinkKeepsUnreadBytes) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  h.peer.SendData(1, "abcdef");
  EXPECT_EQ(ReadN(*stream, 3), "abc");
  stream->Shrink();
  EXPECT_EQ(ReadN(*stream, 3), "def");
  stream->Shrink();
  h.peer.SendData(1, "g");
  EXPECT_EQ(ReadN(*stream, 1), "g");
}

TEST(Stream, SessionDropsTheReceiveBuffersOfDrainedStreams) {
  // A burst grew stream 1's receive buffer and it was read empty; stream 3 holds unread bytes.
  // The receive task's next round after kShrinkEvery drops the first and keeps the second.
  base::FakeClock clock;
  Harness h(false, {}, &clock);
  StreamPtr drained = h.AcceptFromPeer(1);
  StreamPtr unread = h.AcceptFromPeer(3);
  const std::string burst(200 * 1024, 'b');
  h.peer.SendData(1, burst);
  EXPECT_EQ(ReadN(*drained, burst.size()), burst);
  h.peer.SendData(3, "kept");
  ASSERT_TRUE(base::testutil::WaitUntil(
      [&] { return SessionTestHooks::RecvBufferCapacity(*unread) > 0; }, "stream 3's bytes"));
  EXPECT_GE(SessionTestHooks::RecvBufferCapacity(*drained), burst.size());

  clock.Advance(std::chrono::seconds(10));
  h.peer.SendData(3, "!");  // any frame starts the round
  ASSERT_TRUE(
      base::testutil::WaitUntil([&] { return SessionTestHooks::RecvBufferCapacity(*drained) == 0; },
                                "the drained stream's buffer dropped"));
  EXPECT_EQ(ReadN(*unread, 5), "kept!");
  // A dropped buffer is made again by the next data.
  h.peer.SendData(1, "again");
  EXPECT_EQ(ReadN(*drained, 5), "again");
}

TEST(Stream, SessionCloseEndsWaitingCalls) {
  Harness h(true);
  StreamPtr reading = h.session->OpenStream().stream;
  StreamPtr writing = h.session->OpenStream().stream;
  ASSERT_TRUE(reading && writing);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 1, 0);
  h.peer.Expect(kTypeWindowUpdate, kFlagSyn, 3, 0);
  h.peer.SendData(1, "ab");
  h.peer.ExpectNothingSent();

  std::string got;
  base::IoResult end, put;
  Async reader([&] {
    got = ReadN(*reading, 2);
    uint8_t buf[8];
    end = reading->Read(buf);
  });
  const std::vector<uint8_t> big(kInitialStreamWindow + 1000, 'w');
  Async writer([&] { put = writing->Write(big); });
  (void)h.peer.ExpectData(3, kInitialStreamWindow);  // then the window is spent
  h.peer.ExpectNothingSent();                        // and the frame reported written
  (void)h.session->Close();                          // nothing to do if closing fails
  ASSERT_TRUE(reader.Finish("a read when the session ends"));
  ASSERT_TRUE(writer.Finish("a write when the session ends"));
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(end.err, base::kEOF);
  EXPECT_EQ(put.n, kInitialStreamWindow);
  EXPECT_EQ(put.err, kErrStreamClosed);
}

TEST(Stream, UnansweredCloseResetsTheStream) {
  base::FakeClock clock;
  Harness h(false, {}, &clock);  // 300 s for the peer's Fin
  StreamPtr stream = h.AcceptFromPeer(1);
  ASSERT_FALSE(stream->Close());
  h.peer.Expect(kTypeWindowUpdate, kFlagFin, 1, 0);
  clock.Advance(299s);
  h.peer.ExpectNothingSent();
  EXPECT_EQ(h.session->NumStreams(), 1u);
  clock.Advance(1s);
  h.peer.Expect(kTypeWindowUpdate, kFlagRst, 1, 0);
  EXPECT_EQ(h.session->NumStreams(), 0u);
  uint8_t buf[4];
  EXPECT_EQ(stream->Read(buf).err, base::kEOF);  // closed by force
  EXPECT_FALSE(h.session->IsClosed());
}

}  // namespace
}  // namespace qev::yamux
