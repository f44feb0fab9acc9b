// Client and server sessions against each other over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "base/conntest/conntest.h"
#include "base/sync.h"
#include "base/task.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_util.h"

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Async;

constexpr uint32_t kTunnelWindow = 6291456;

struct SessionPair {
  SessionPtr client;
  SessionPtr server;
  std::shared_ptr<testing::LogRecorder> log = std::make_shared<testing::LogRecorder>();

  SessionPair(std::pair<base::ConnPtr, base::ConnPtr> conns, uint32_t window) {
    Config config = DefaultConfig();
    config.LogOutput = log;
    config.MaxStreamWindowSize = window;
    client = Client(conns.first, config).session;
    server = Server(conns.second, config).session;
    EXPECT_TRUE(client && server);
  }
  void Close() {
    (void)client->Close();  // nothing to do if closing fails
    (void)server->Close();  // nothing to do if closing fails
  }
};

base::conntest::Pair MakeStreamPair(std::pair<base::ConnPtr, base::ConnPtr> conns,
                                    uint32_t window) {
  auto sessions = std::make_shared<SessionPair>(std::move(conns), window);
  StreamResult opened = sessions->client->OpenStream();
  StreamResult accepted = sessions->server->AcceptStream();
  EXPECT_FALSE(opened.err) << opened.err.Text();
  EXPECT_FALSE(accepted.err) << accepted.err.Text();
  return {opened.stream, accepted.stream, [sessions] { sessions->Close(); }};
}

const base::conntest::Rules kStreamRules = {
    .deadline_text = "i/o deadline reached",
    .passed_write_deadline_fails_at_once = false,  // a write deadline counts while waiting only
    .local_close_ends_reads = false,               // a half-close: reads go on to the peer's Fin
    .closed_error = kErrStreamClosed,
};

QEV_CONN_CONFORMANCE(
    StreamOverUnixSocket,
    [] {
      auto sockets = testing::UnixPair();
      return sockets.first ? MakeStreamPair(sockets, kInitialStreamWindow) : base::conntest::Pair{};
    },
    kStreamRules);
QEV_CONN_CONFORMANCE(
    StreamOverTcp, [] { return MakeStreamPair(testing::TcpPair(), kTunnelWindow); }, kStreamRules);

uint8_t Pattern(size_t i, uint32_t seed) {
  return static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 9)) % 251);
}

// Accepts streams until the session ends and echoes each back until its end, then closes it.
void ServeEcho(const SessionPtr& session, base::WaitGroup& done) {
  for (;;) {
    StreamResult got = session->AcceptStream();
    if (got.err) return;
    done.Add(1);
    base::Go(
        [stream = got.stream, &done] {
          std::vector<uint8_t> buf(32 * 1024);
          for (;;) {
            base::IoResult r = stream->Read(buf);
            if (r.n > 0 && stream->Write(std::span(buf).first(r.n)).err) break;
            if (r.err) break;
          }
          (void)stream->Close();  // nothing to do if closing fails
          done.Done();
        },
        {.small = true})
        .Detach();
  }
}

// Opens a stream, writes `size` bytes of a pattern in random pieces, half-closes, and checks
// that the echo comes back whole and then ends.
void RoundTrip(const SessionPtr& session, uint32_t seed, size_t size) {
  StreamResult opened = session->OpenStream();
  ASSERT_FALSE(opened.err) << opened.err.Text();
  StreamPtr stream = opened.stream;
  Async writer([&] {
    std::mt19937 rng(seed);
    std::vector<uint8_t> chunk(70000);
    for (size_t sent = 0; sent < size;) {
      size_t n = std::min<size_t>(size - sent, 1 + rng() % chunk.size());
      for (size_t i = 0; i < n; ++i) chunk[i] = Pattern(sent + i, seed);
      base::IoResult put = stream->Write(std::span(chunk).first(n));
      ASSERT_FALSE(put.err) << put.err.Text();
      sent += n;
    }
    EXPECT_FALSE(stream->Close());
  });
  std::vector<uint8_t> buf(50000);
  size_t got = 0;
  for (;;) {
    base::IoResult r = stream->Read(buf);
    for (size_t i = 0; i < r.n; ++i) {
      ASSERT_EQ(buf[i], Pattern(got + i, seed)) << "byte " << got + i;
    }
    got += r.n;
    if (r.err) {
      EXPECT_EQ(r.err, base::kEOF);
      break;
    }
  }
  EXPECT_EQ(got, size);
  writer.Finish("the writer");
}

bool WaitNoStreams(const SessionPtr& session) {
  for (auto until = std::chrono::steady_clock::now() + testing::kWatchdog;
       std::chrono::steady_clock::now() < until;) {
    if (session->NumStreams() == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Interop, ManyStreamsBothWaysAtOnce) {
  const size_t tasks_before = base::LiveTaskCount();
  {
    SessionPair sessions(testing::TcpPair(), kInitialStreamWindow);
    base::WaitGroup echoes;
    Async client_echo([&] { ServeEcho(sessions.client, echoes); });
    Async server_echo([&] { ServeEcho(sessions.server, echoes); });

    constexpr int kStreamsEachWay = 24;
    std::vector<std::unique_ptr<Async>> trips;
    for (int i = 0; i < kStreamsEachWay; ++i) {
      for (const SessionPtr& side : {sessions.client, sessions.server}) {
        const uint32_t seed = static_cast<uint32_t>(trips.size());
        const size_t size = (seed % 5 == 0) ? 0 : 1 + (seed * 40503u) % (600 * 1024);
        trips.push_back(
            std::make_unique<Async>([side, seed, size] { RoundTrip(side, seed, size); }));
      }
    }
    for (auto& trip : trips) ASSERT_TRUE(trip->Finish("a round trip"));
    EXPECT_TRUE(echoes.WaitFor(testing::kWatchdog));
    // Both sides closed every stream: none is left in either table.
    EXPECT_TRUE(WaitNoStreams(sessions.client));
    EXPECT_TRUE(WaitNoStreams(sessions.server));
    // Window updates may cross a stream's last Fin and meet a missing stream: a warning, no
    // more.
    EXPECT_FALSE(sessions.log->Has("[ERR]"));
    sessions.Close();
    ASSERT_TRUE(client_echo.Finish());
    ASSERT_TRUE(server_echo.Finish());
  }
  // Nothing of the sessions lives on.
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks_before));
}

// Writes and reads of uneven sizes move the receive buffer's bytes while the reader copies out
// of it: every byte must still arrive once and in order.
TEST(Interop, BulkTransferWithUnevenWritesAndReads) {
  SessionPair sessions(testing::TcpPair(), kTunnelWindow);
  StreamPtr out = sessions.client->OpenStream().stream;
  StreamPtr in = sessions.server->AcceptStream().stream;
  ASSERT_TRUE(out && in);
  constexpr size_t kTotal = 16u << 20;
  auto byte_at = [](size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 12)); };
  Async writer([&] {
    std::mt19937 sizes(7);
    std::vector<uint8_t> buf;
    for (size_t sent = 0; sent < kTotal;) {
      const size_t n = std::min<size_t>(kTotal - sent, 1 + sizes() % (300 * 1024));
      buf.resize(n);
      for (size_t i = 0; i < n; ++i) buf[i] = byte_at(sent + i);
      base::IoResult put = out->Write(buf);
      ASSERT_FALSE(put.err) << put.err.Text();
      sent += n;
    }
  });
  std::mt19937 sizes(11);
  std::vector<uint8_t> buf(100 * 1024);
  size_t got = 0, wrong = 0;
  while (got < kTotal) {
    const size_t want = 1 + sizes() % buf.size();
    base::IoResult r = in->Read(std::span(buf).first(want));
    ASSERT_FALSE(r.err) << r.err.Text();
    for (size_t i = 0; i < r.n; ++i) wrong += buf[i] != byte_at(got + i);
    got += r.n;
  }
  EXPECT_EQ(wrong, 0u);
  ASSERT_TRUE(writer.Finish("the writer"));
  sessions.Close();
}

TEST(Interop, PeerEndingMidTransfer) {
  SessionPair sessions(testing::LocalPair(), kInitialStreamWindow);
  StreamPtr outgoing = sessions.client->OpenStream().stream;
  ASSERT_TRUE(outgoing);
  StreamPtr incoming = sessions.server->AcceptStream().stream;
  ASSERT_TRUE(incoming);
  ASSERT_EQ(testing::ReadN(*incoming, 0), "");

  base::IoResult put, got;
  Async writer([&] {
    const std::vector<uint8_t> big(4 << 20, 'b');
    put = outgoing->Write(big);
  });
  Async reader([&] {
    uint8_t buf[64];
    got = outgoing->Read(buf);
  });
  // The server reads a little, then goes away without closing its streams.
  const std::string received = testing::ReadN(*incoming, 1000);
  EXPECT_EQ(received, std::string(1000, 'b'));
  (void)sessions.server->Close();  // nothing to do if closing fails
  ASSERT_TRUE(writer.Finish("a write when the peer goes away"));
  ASSERT_TRUE(reader.Finish("a read when the peer goes away"));
  // A write waiting for window finds the stream closed; one waiting for its frame's write
  // learns of the end of the session or of the failed write itself. Either way it fails and
  // does not count the bytes that never went (a frame counts once it was written whole).
  EXPECT_TRUE(put.err);
  EXPECT_LT(put.n, size_t{4} << 20);
  EXPECT_EQ(got.err, base::kEOF) << got.err.Text();
  // The client's session ended with the end of its connection, as whichever of its tasks saw it
  // first reports it: its reader meets the end of stream, or a reset when the server's socket
  // went with unread bytes; its writer meets a broken pipe.
  ASSERT_TRUE(sessions.client->CloseChan().WaitFor(testing::kWatchdog));
  base::Error cause = sessions.client->AcceptStream().err;
  EXPECT_TRUE(cause == base::kEOF || base::Is(cause, base::kErrConnReset) ||
              base::Is(cause, base::kErrBrokenPipe))
      << cause.Text();
  sessions.Close();
}

}  // namespace
}  // namespace qev::yamux
