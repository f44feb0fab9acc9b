// The TCP send probe on real loopback connections.
#include <gtest/gtest.h>

#include <thread>

#include "base/net.h"
#include "base/net_stream_conn.h"
#include "base/pipe.h"
#include "base/testutil/tempdir.h"
#include "base/testutil/wine.h"

namespace qev::base {
namespace {

struct Pair {
  ConnPtr dialed;
  ConnPtr accepted;
};

// Dials before accepting on one thread: the kernel completes the handshake from the listen
// backlog, so neither call waits for the other. Port 0 lets the system pick a free port, which is
// read back from the listener. Closing the listener leaves the accepted connection open.
Pair Connected() {
  ListenResult l = ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(l.err) << l.err.Text();
  ConnResult d = DialTCP(l.listener->Addr().String(), {.timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(d.err) << d.err.Text();
  ConnResult a = l.listener->Accept();
  EXPECT_FALSE(a.err) << a.err.Text();
  (void)l.listener->Close();  // nothing to do if closing fails
  return {d.conn, a.conn};
}

TEST(TCPSendProbe, OnlyTCPConnectionsHaveOne) {
  Pair p = Connected();
  EXPECT_NE(NewTCPSendProbe(p.dialed), nullptr);
  EXPECT_NE(NewTCPSendProbe(p.accepted), nullptr);
  auto [a, b] = NewPipe();
  EXPECT_EQ(NewTCPSendProbe(a), nullptr);
  // A null connection fails the probe's cast like one of another type, so it gives no probe rather
  // than a crash.
  EXPECT_EQ(NewTCPSendProbe(nullptr), nullptr);
#ifndef _WIN32
  const std::string path = testutil::MakeTempDir("tcp-probe") + "/s";
  ListenResult l = ListenUnix(path);
  ASSERT_FALSE(l.err) << l.err.Text();
  ConnResult u = DialUnix(path);
  ASSERT_FALSE(u.err) << u.err.Text();
  EXPECT_EQ(NewTCPSendProbe(u.conn), nullptr);
  (void)u.conn->Close();
  (void)l.listener->Close();
#endif
}

TEST(TCPSendProbe, ReportsAfterDataWasAcknowledged) {
  QEV_SKIP_UNDER_WINE("SIO_TCP_INFO");
  Pair p = Connected();
  TCPSendProbePtr probe = NewTCPSendProbe(p.dialed);
  ASSERT_NE(probe, nullptr);
  std::vector<uint8_t> data(256 * 1024, 7);
  // Reads while the main thread writes: 256 KiB may not fit in the socket buffers, and the write
  // could then block for good.
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    while (got < data.size()) {
      IoResult r = p.accepted->Read(buf);
      // Leaving on an error lets the join below return even if the connection breaks early.
      if (r.err) break;
      got += r.n;
    }
  });
  ASSERT_FALSE(p.dialed->Write(data).err);
  reader.join();
  std::optional<TCPSendStats> s = probe->Sample();
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->min_rtt.count(), 0);
  // The reader has received all the bytes by now, so none can still be unsent; some may still
  // await acknowledgement, so the bytes in flight are not checked.
  EXPECT_EQ(s->unsent, 0u);
#ifdef __linux__
  // The system's own rate; the Windows probe measures one only between samples.
  EXPECT_GT(s->delivery_rate, 0u);
#endif
}

#ifdef __linux__
// A peer that reads nothing: once its window is full, what the writer gave waits unsent.
TEST(TCPSendProbe, CountsWhatThePeerHasNotTaken) {
  Pair p = Connected();
  TCPSendProbePtr probe = NewTCPSendProbe(p.dialed);
  ASSERT_NE(probe, nullptr);
  auto* direct = dynamic_cast<TryWriter*>(p.dialed.get());
  ASSERT_NE(direct, nullptr);
  std::vector<uint8_t> data(64 * 1024, 7);
  size_t put = 0;
  // Adds each accepted count to the total and stops at the first write that takes nothing, when
  // the send buffer is full.
  for (size_t n = 1; n > 0;) put += n = direct->TryWrite(data);
  std::optional<TCPSendStats> s = probe->Sample();
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->unsent, 0u);
  EXPECT_LE(s->unsent, put);
}
#endif

#ifdef _WIN32
// A system that refuses SIO_TCP_INFO (Wine; Windows before 1703) is not asked again: the session
// samples its probe for every bulk write.
TEST(TCPSendProbe, ARefusalIsRemembered) {
  Pair p = Connected();
  TCPSendProbePtr probe = NewTCPSendProbe(p.dialed);
  ASSERT_NE(probe, nullptr);
  const uint64_t before = net_internal::TCPInfoQueries();
  if (probe->Sample().has_value()) GTEST_SKIP() << "the system answers SIO_TCP_INFO";
  // At most one, not exactly one: an earlier test in this process may already have met the
  // refusal.
  EXPECT_LE(net_internal::TCPInfoQueries() - before, 1u);
  const uint64_t asked = net_internal::TCPInfoQueries();
  // A probe of another connection, made after the refusal, must not ask either: the memory is
  // shared between probes, not kept in each.
  TCPSendProbePtr next = NewTCPSendProbe(p.accepted);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(probe->Sample().has_value());
    EXPECT_FALSE(next->Sample().has_value());
  }
  EXPECT_EQ(net_internal::TCPInfoQueries(), asked);
  (void)p.dialed->Close();
  (void)p.accepted->Close();
}
#endif

// Covers two states in turn: a closed connection whose object still exists, then one whose last
// reference here is dropped while the probe remains.
TEST(TCPSendProbe, ReportsNothingOnceClosedOrGone) {
  Pair p = Connected();
  TCPSendProbePtr probe = NewTCPSendProbe(p.dialed);
  ASSERT_NE(probe, nullptr);
  (void)p.dialed->Close();
  EXPECT_FALSE(probe->Sample().has_value());
  p.dialed.reset();
  EXPECT_FALSE(probe->Sample().has_value());
  (void)p.accepted->Close();
}

}  // namespace
}  // namespace qev::base
