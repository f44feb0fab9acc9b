#include "vantik/io/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/conntest/conntest.h"
#include "base/crypto/testutil.h"
#include "base/net.h"
#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/task_faults.h"
#include "base/testutil/watchdog.h"
#include "vantik/crypto/crypto.h"
#include "yamux/session.h"

namespace qev::vantik::io {
namespace {

using Bytes = std::vector<uint8_t>;

// A scripted connection that Join's two tasks may close at the same moment.
class RecordingConn : public base::crypto::testutil::RecordingConn {
 public:
  base::Error Close() override {
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};
};

std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(l.err) << l.err.Text();
  base::ConnResult dialed = base::DialTCP(l.listener->Addr().String());
  base::ConnResult accepted = l.listener->Accept();
  (void)l.listener->Close();  // nothing to do if closing fails
  EXPECT_FALSE(dialed.err || accepted.err) << dialed.err.Text() << accepted.err.Text();
  return {dialed.conn, accepted.conn};
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % 16);  // some redundancy to compress
  return out;
}

// Writes `data` in random pieces, then reads `expect` bytes; returns what was read.
Bytes Exchange(base::Conn& c, const Bytes& data, size_t expect, uint32_t seed) {
  Bytes got(expect);
  std::thread reader([&] { EXPECT_FALSE(base::ReadFull(c, got).err); });
  std::mt19937 rng(seed);
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min<size_t>(1 + rng() % 40000, data.size() - off);
    EXPECT_FALSE(c.Write(std::span<const uint8_t>(data.data() + off, n)).err);
    off += n;
  }
  reader.join();
  return got;
}

TEST(ReadWriteCloser, CloseRunsTheCloseFunctionOnce) {
  std::atomic<int> calls{0};
  base::Error failure = base::NewError("close failed");
  auto rwc = WrapReadWriteCloser(nullptr, nullptr, [&] {
    ++calls;
    return failure;
  });
  std::vector<std::thread> closers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      if (rwc->Close() == failure) ++failures;
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failures, 1) << "the first call returns the result, later ones no error";
  EXPECT_FALSE(rwc->Close());
  EXPECT_FALSE(WrapReadWriteCloser(nullptr, nullptr, nullptr)->Close());
}

TEST(ReadWriteCloser, ReadsAndWritesPassThrough) {
  auto conn = std::make_shared<RecordingConn>();
  conn->in.Data("in").Fail(base::kErrTimeout);
  auto rwc = WrapReadWriteCloser(conn, conn, nullptr);
  (void)rwc->Close();  // nothing to do if closing fails
  uint8_t buf[8];
  EXPECT_EQ(rwc->Read(buf).n, 2u) << "the closed flag does not stop reads";
  EXPECT_EQ(rwc->Read(buf).err, base::kErrTimeout);
  EXPECT_EQ(rwc->Write(base::AsBytes("out")).n, 3u);
  EXPECT_EQ(conn->out.data, base::ToBytes("out"));
  EXPECT_EQ(rwc->SetReadDeadline(base::Now()), base::kErrDeadlineNotSupported);
}

TEST(Join, SourceAtEndOfStreamAtOnceClosesBoth) {
  auto [a, a_peer] = base::NewPipe();
  auto b = std::make_shared<RecordingConn>();  // reads end of stream at once
  JoinResult r = Join(a, b);
  EXPECT_EQ(r.inCount, 0);
  EXPECT_EQ(r.outCount, 0);
  EXPECT_LE(r.errs.size(), 1u);
  EXPECT_EQ(b->closes, 2) << "once by each direction";
  uint8_t buf[1];
  EXPECT_EQ(a_peer->Read(buf).err, base::kEOF) << "a was closed";
}

// Without a task for the second direction, Join copies nothing, closes both at once and says
// why; the caller's task goes on.
TEST(Join, WithoutATaskClosesBothAndSaysWhy) {
  auto [a, a_peer] = base::NewPipe();
  auto [b, b_peer] = base::NewPipe();
  base::testutil::FailTaskStarts(1);
  JoinResult r = Join(a, b);
  base::testutil::FailTaskStarts(0);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_TRUE(base::Is(r.errs[0], base::kErrTaskStart)) << r.errs[0].Text();
  uint8_t buf[1];
  EXPECT_EQ(a_peer->Read(buf).err, base::kEOF) << "a was left open";
  EXPECT_EQ(b_peer->Read(buf).err, base::kEOF) << "b was left open";
}

TEST(Join, DataWithEndOfStreamIsWrittenFirst) {
  auto a = std::make_shared<RecordingConn>();
  a->in.Fail(base::kErrTimeout);  // the direction into b ends with this error
  struct EofWithData : RecordingConn {
    base::IoResult Read(std::span<uint8_t> buf) override {
      if (done) return {0, base::kEOF};
      done = true;
      std::memcpy(buf.data(), "last", 4);
      return {4, base::kEOF};
    }
    bool done = false;
  };
  auto b = std::make_shared<EofWithData>();
  JoinResult r = Join(a, b);
  EXPECT_EQ(r.inCount, 4);
  EXPECT_EQ(a->out.data, base::ToBytes("last"));
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0], base::kErrTimeout);
}

TEST(Join, ShortWriteEndsItsDirection) {
  auto a = std::make_shared<RecordingConn>();
  a->out.hook = [](std::span<const uint8_t> in, Bytes& data) -> base::IoResult {
    return {in.size() - 1, {}};
  };
  auto b = std::make_shared<RecordingConn>();
  b->in.Data("abc");
  JoinResult r = Join(a, b);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0], base::kErrShortWrite);
  EXPECT_EQ(r.inCount, 2);
}

// Both directions of ten MiB through Join over loopback TCP, in random pieces.
TEST(Join, CarriesBothDirectionsIntact) {
  auto [user, a] = TcpPair();
  auto [b, service] = TcpPair();
  JoinResult result;
  std::thread joiner([&, a = a, b = b] { result = Join(a, b); });
  const Bytes up = Random(10 << 20, 1), down = Random(10 << 20, 2);
  Bytes at_service;
  std::thread svc([&, service = service] { at_service = Exchange(*service, down, up.size(), 3); });
  Bytes at_user = Exchange(*user, up, down.size(), 4);
  svc.join();
  // nothing to do if closing fails
  (void)user->Close();  // ends the direction into b cleanly, which closes both
  joiner.join();
  EXPECT_TRUE(at_user == down);
  EXPECT_TRUE(at_service == up);
  EXPECT_EQ(result.inCount, static_cast<int64_t>(down.size()));
  EXPECT_EQ(result.outCount, static_cast<int64_t>(up.size()));
  EXPECT_EQ(result.errs.size(), 1u) << "the other direction ends on the closed stream";
  uint8_t buf[1];
  EXPECT_EQ(service->Read(buf).err, base::kEOF);
}

// A multiplexed stream joined with a socket: what arrives on the stream while its copy waits
// goes from the session's receive task into the socket (as far as the socket takes it at once),
// the rest by the copy's own task, all in order. Small and large pieces, a service that reads at
// once and one that lets the socket fill first.
TEST(Join, CarriesAMultiplexedStreamIntactThroughItsSink) {
  struct Case {
    size_t max_piece;
    bool service_late;
  } cases[] = {{300, false}, {300, true}, {40000, false}, {40000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "pieces up to " << c.max_piece << (c.service_late ? ", service late" : ""));
    auto [client_end, server_end] = TcpPair();
    yamux::SessionResult client = yamux::Client(client_end);
    yamux::SessionResult server = yamux::Server(server_end);
    ASSERT_FALSE(client.err || server.err);
    yamux::StreamResult user = client.session->OpenStream();
    ASSERT_FALSE(user.err);
    ASSERT_FALSE(base::WriteAll(*user.stream, base::AsBytes("hello")).err);
    yamux::StreamResult b = server.session->AcceptStream();
    ASSERT_FALSE(b.err);
    uint8_t hello[5];
    ASSERT_FALSE(base::ReadFull(*b.stream, hello).err);
    auto [a, service] = TcpPair();
    // fails only when closed or without deadlines
    (void)service->SetDeadline(base::Now() + base::testutil::kWatchdog);
    // fails only when closed or without deadlines
    (void)user.stream->SetDeadline(base::Now() + base::testutil::kWatchdog);

    JoinResult result;
    std::thread joiner([&, a = a, b = b.stream] { result = Join(a, b); });
    const Bytes up = Random(6 << 20, 5), down = Random(1 << 20, 6);
    Bytes at_service(up.size());
    std::thread svc([&, service = service] {
      if (c.service_late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(base::WriteAll(*service, down).err);
      EXPECT_FALSE(base::ReadFull(*service, at_service).err);
    });
    Bytes at_user(down.size());
    std::thread reader([&, s = user.stream] { EXPECT_FALSE(base::ReadFull(*s, at_user).err); });
    std::mt19937 rng(7);
    for (size_t off = 0; off < up.size();) {
      const size_t n = std::min<size_t>(1 + rng() % c.max_piece, up.size() - off);
      ASSERT_FALSE(user.stream->Write(std::span(up.data() + off, n)).err);
      off += n;
    }
    svc.join();
    reader.join();
    // nothing to do if closing fails
    (void)user.stream->Close();  // its end of stream ends the copy into `a`, which closes both
    joiner.join();
    EXPECT_TRUE(at_service == up);
    EXPECT_TRUE(at_user == down);
    EXPECT_EQ(result.inCount, static_cast<int64_t>(up.size()));
    EXPECT_EQ(result.outCount, static_cast<int64_t>(down.size()));
    uint8_t buf[1];
    EXPECT_EQ(service->Read(buf).err, base::kEOF);
    (void)client.session->Close();  // nothing to do if closing fails
    (void)server.session->Close();  // nothing to do if closing fails
  }
}

TEST(WithEncryption, PeersWithTheSameKeyUnderstandEachOther) {
  auto [x, y] = TcpPair();
  StreamResult ex = WithEncryption(x, "secret"), ey = WithEncryption(y, "secret");
  ASSERT_FALSE(ex.err || ey.err);
  Bytes data = Random(100000, 5);
  std::thread t([&] { EXPECT_FALSE(ex.stream->Write(data).err); });
  Bytes got(data.size());
  EXPECT_FALSE(base::ReadFull(*ey.stream, got).err);
  t.join();
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(ex.stream->Close());
  EXPECT_EQ(ey.stream->Read(got).err, base::kEOF) << "closing the layer closed the stream";
}

TEST(WithEncryption, WritesTheIvThenTheCiphertext) {
  auto conn = std::make_shared<RecordingConn>();
  StreamResult s = WithEncryption(conn, "k");
  ASSERT_FALSE(s.err);
  (void)s.stream->Write(base::AsBytes("plain text"));  // the reader checks what arrives
  ASSERT_EQ(conn->out.data.size(), crypto::kIvSize + 10);
  Bytes wire = conn->out.data;
  std::span<uint8_t> plain;
  ASSERT_FALSE(crypto::Decode(wire, "k", &plain));
  EXPECT_EQ(base::AsString(plain), "plain text");
  (void)s.stream->Close();  // nothing to do if closing fails
  (void)s.stream->Close();  // nothing to do if closing fails
  EXPECT_EQ(conn->closes, 1);
}

// What a proxy with encryption and compression stacks: compression over encryption over the
// connection.
base::conntest::Pair LayeredPair() {
  auto [x, y] = TcpPair();
  auto layer = [](base::ConnPtr c) {
    StreamResult enc = WithEncryption(c, "key");
    EXPECT_FALSE(enc.err);
    return WithCompressionFromPool(enc.stream);
  };
  CompressedStream cx = layer(x), cy = layer(y);
  return {cx.stream, cy.stream, [cx, cy] {
            cx.recycle();
            cy.recycle();
          }};
}

QEV_CONN_CONFORMANCE(CompressedOverEncrypted, LayeredPair,
                     {.has_deadlines = false, .closed_error = {}, .transfer_bytes = 2u << 20});

TEST(WithCompressionFromPool, JoinThroughTheLayers) {
  auto [user, a] = TcpPair();
  base::conntest::Pair link = LayeredPair();
  auto [b, service] = TcpPair();
  JoinResult near, far;
  std::thread t1([&, a = a] { near = Join(a, link.a); });
  std::thread t2([&, b = b] { far = Join(link.b, b); });
  const Bytes up = Random(3 << 20, 6), down = Random(3 << 20, 7);
  Bytes at_service;
  std::thread svc([&, service = service] { at_service = Exchange(*service, down, up.size(), 8); });
  Bytes at_user = Exchange(*user, up, down.size(), 9);
  svc.join();
  (void)user->Close();  // nothing to do if closing fails
  t1.join();
  t2.join();
  link.stop();
  EXPECT_TRUE(at_user == down);
  EXPECT_TRUE(at_service == up);
  EXPECT_EQ(near.outCount, static_cast<int64_t>(up.size()));
  EXPECT_EQ(far.inCount, static_cast<int64_t>(up.size()));
}

TEST(WithCompressionFromPool, RecycledStreamIsUsedNoMore) {
  auto conn = std::make_shared<RecordingConn>();
  CompressedStream s = WithCompressionFromPool(conn);
  EXPECT_FALSE(s.stream->Write(base::AsBytes("x")).err);
  s.recycle();
  EXPECT_EQ(s.stream->Write(base::AsBytes("y")).err, base::kErrClosed);
  uint8_t buf[4];
  EXPECT_EQ(s.stream->Read(buf).err, base::kErrClosed);
  EXPECT_EQ(conn->closes, 0) << "recycling closes nothing";
  (void)s.stream->Close();  // nothing to do if closing fails
  EXPECT_EQ(conn->closes, 1);
}

}  // namespace
}  // namespace qev::vantik::io
