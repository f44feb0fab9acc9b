#include "platform/quic/quic.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/bytes.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/testutil/udp_relay.h"
#include "base/testutil/watchdog.h"
#include "platform/quic/testing_test.h"

namespace qev::platform::quic {
namespace {

using namespace std::chrono_literals;
using testing::ClientTLS;
using testing::Connect;
using testing::ServerTLS;

using base::testutil::kWatchdog;

// The byte at position i of a stream tagged `tag`: any loss, duplication or reordering shows.
uint8_t PatternByte(uint64_t tag, uint64_t i) {
  uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ull + tag;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

base::Error WritePattern(base::Writer& w, uint64_t tag, size_t total) {
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t done = 0; done < total;) {
    size_t n = std::min(buf.size(), total - done);
    for (size_t i = 0; i < n; i++) buf[i] = PatternByte(tag, done + i);
    auto r = w.Write({buf.data(), n});
    if (r.err) return r.err;
    done += n;
  }
  return {};
}

// Reads to end of stream; returns how many bytes matched the pattern before the first mismatch.
size_t ReadPattern(base::Reader& r, uint64_t tag, base::Error* end) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  bool intact = true;
  for (;;) {
    auto res = r.Read(buf);
    for (size_t i = 0; i < res.n && intact; i++) intact = buf[i] == PatternByte(tag, got + i);
    if (intact) got += res.n;
    if (res.err) {
      *end = res.err;
      return got;
    }
  }
}

template <class F>
bool FinishesInTime(F&& f) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  return fut.wait_for(kWatchdog) == std::future_status::ready;
}

TEST(QuicTest, EchoOneStream) {
  auto p = Connect();
  ASSERT_TRUE(p.server);
  auto [cs, err] = p.client->OpenStream();
  ASSERT_FALSE(err) << err.Text();
  auto msg = base::AsBytes("hello over quic");
  ASSERT_EQ(cs->Write(msg).n, msg.size());
  auto [ss, aerr] = p.server->AcceptStream();
  ASSERT_FALSE(aerr) << aerr.Text();
  uint8_t buf[64];
  auto r = base::ReadFull(*ss, std::span(buf, msg.size()));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(base::AsString(std::span<const uint8_t>(buf, r.n)), "hello over quic");
  ASSERT_FALSE(ss->Write(msg).err);
  ASSERT_FALSE(ss->Close());
  r = base::ReadFull(*cs, std::span(buf, msg.size()));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(base::Is(cs->Read(buf).err, base::kEOF));
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->RemoteAddr().Endpoint()->port, p.client->LocalAddr().Endpoint()->port);
}

// 100 streams at once, each echoed by the server on a thread of its own.
TEST(QuicTest, HundredStreamsAtOnce) {
  constexpr int kStreams = 100;
  constexpr size_t kBytes = 48 * 1024;
  auto p = Connect();
  ASSERT_TRUE(p.server);
  std::thread server([&] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kStreams; i++) {
      auto [s, err] = p.server->AcceptStream();
      if (err) break;
      echoes.emplace_back([s = s] {
        (void)base::Copy(*s, *s);  // the test checks what follows
        (void)s->Close();          // nothing to do if closing fails
      });
    }
    for (auto& t : echoes) t.join();
  });
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < kStreams; i++) {
    clients.emplace_back([&, i] {
      auto [s, err] = p.client->OpenStream();
      if (err) return;
      std::thread w([&, &s = s] {
        (void)WritePattern(*s, i, kBytes);  // the reader checks what arrives
        (void)s->Close();                   // nothing to do if closing fails
      });
      base::Error end;
      size_t got = ReadPattern(*s, i, &end);
      w.join();
      if (got == kBytes && base::Is(end, base::kEOF)) intact++;
    });
  }
  ASSERT_TRUE(FinishesInTime([&] {
    for (auto& t : clients) t.join();
    server.join();
  }));
  EXPECT_EQ(intact.load(), kStreams);
}

TEST(QuicTest, BulkBothWaysOnOneStreamIntact) {
  constexpr size_t kBytes = 64u << 20;
  auto p = Connect();
  ASSERT_TRUE(p.server);
  auto [cs, err] = p.client->OpenStream();
  ASSERT_FALSE(err);
  std::thread cw([&, &cs = cs] {
    (void)WritePattern(*cs, 1, kBytes);  // the reader checks what arrives
    (void)cs->Close();                   // nothing to do if closing fails
  });
  auto [ss, aerr] = p.server->AcceptStream();
  ASSERT_FALSE(aerr);
  std::thread sw([&, &ss = ss] {
    (void)WritePattern(*ss, 2, kBytes);  // the reader checks what arrives
    (void)ss->Close();                   // nothing to do if closing fails
  });
  base::Error cend, send;
  size_t at_server = 0, at_client = 0;
  std::thread sr([&, &ss = ss] { at_server = ReadPattern(*ss, 1, &send); });
  at_client = ReadPattern(*cs, 2, &cend);
  cw.join();
  sw.join();
  sr.join();
  EXPECT_EQ(at_server, kBytes);
  EXPECT_EQ(at_client, kBytes);
  EXPECT_TRUE(base::Is(send, base::kEOF)) << send.Text();
  EXPECT_TRUE(base::Is(cend, base::kEOF)) << cend.Text();
}

// Whenever the connection may send, an urgent stream's data goes ahead of a bulk stream that
// always has data waiting: between the first and the last piece of an urgent burst to arrive,
// far less bulk arrives than the burst (round robin would deliver as much). What arrives is
// counted as the connection takes it in, in its order, not as the readers read it, which follows
// their scheduling. Bulk's share beside urgent data is the WAN benchmark's (bulk beside a UDP
// flood).
TEST(QuicTest, UrgentStreamGoesAheadOfBulk) {
  constexpr size_t kBurst = 1 << 20;
  auto p = Connect();
  ASSERT_TRUE(p.server);
  base::Mutex mu;
  std::vector<std::pair<int64_t, size_t>> arrivals;  // guarded by mu
  ConnectionTestHooks::OnArrival(*p.server, [&](int64_t id, size_t len) {
    base::MutexLock lock(mu);
    arrivals.emplace_back(id, len);
  });
  auto [bulk, err] = p.client->OpenStream();
  ASSERT_FALSE(err);
  auto [urgent, uerr] = p.client->OpenStream();
  ASSERT_FALSE(uerr);
  std::atomic<bool> stop{false};
  std::atomic<size_t> bulk_got{0};
  std::promise<void> urgent_whole;
  std::promise<void> bulk_accepted;  // the server accepts the streams in turn
  std::vector<std::thread> tasks;
  tasks.emplace_back([&, &bulk = bulk] {
    std::vector<uint8_t> chunk(64 * 1024, 'b');
    while (!stop && !bulk->Write(chunk).err) {
    }
  });
  tasks.emplace_back([&] {
    std::vector<uint8_t> buf(64 * 1024);
    auto [in, err] = p.server->AcceptStream();
    bulk_accepted.set_value();
    for (; !err;) {
      base::IoResult r = in->Read(buf);
      bulk_got += r.n;
      err = r.err;
    }
  });
  tasks.emplace_back([&, &urgent = urgent] {
    // Once bulk moves at full speed, a burst at once on the urgent stream.
    base::Time deadline = base::Now() + kWatchdog;
    while (bulk_got < (8u << 20) && base::Now() < deadline) std::this_thread::sleep_for(1ms);
    urgent->SetUrgent();
    std::vector<uint8_t> burst(kBurst, 'u');
    (void)urgent->Write(burst);  // the reader counts what arrives
  });
  tasks.emplace_back([&] {
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    bulk_accepted.get_future().wait();
    auto [in, err] = p.server->AcceptStream();
    while (!err && got < kBurst) {
      base::IoResult r = in->Read(buf);
      got += r.n;
      err = r.err;
    }
    if (got == kBurst) urgent_whole.set_value();
  });
  bool arrived = urgent_whole.get_future().wait_for(kWatchdog) == std::future_status::ready;
  stop = true;
  (void)p.client->CloseWithError(0, "");  // ends every task's call
  for (auto& t : tasks) t.join();
  ASSERT_TRUE(arrived) << "the urgent burst did not arrive whole";
  base::MutexLock lock(mu);
  size_t first = arrivals.size(), last = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    if (arrivals[i].first != urgent->ID()) continue;
    first = std::min(first, i);
    last = i;
  }
  ASSERT_LT(first, arrivals.size());
  size_t bulk_during = 0;
  for (size_t i = first; i <= last; ++i) {
    if (arrivals[i].first == bulk->ID()) bulk_during += arrivals[i].second;
  }
  EXPECT_LT(bulk_during, kBurst * 6 / 10) << "bulk was not held behind the urgent stream";
}

// One side ends its stream in one of three ways; the other side sees the matching outcome.
TEST(QuicTest, StreamEndingsFromEitherSide) {
  enum class How { kClose, kCancelWrite, kCancelRead };
  struct Case {
    const char* name;
    bool from_client;
    How how;
  };
  const Case cases[] = {
      {"client closes", true, How::kClose},
      {"server closes", false, How::kClose},
      {"client resets", true, How::kCancelWrite},
      {"server resets", false, How::kCancelWrite},
      {"client stops reading", true, How::kCancelRead},
      {"server stops reading", false, How::kCancelRead},
  };
  auto p = Connect();
  ASSERT_TRUE(p.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cs, err] = p.client->OpenStream();
    ASSERT_FALSE(err);
    ASSERT_FALSE(cs->Write(base::AsBytes("x")).err);
    auto [ss, aerr] = p.server->AcceptStream();
    ASSERT_FALSE(aerr);
    uint8_t b;
    ASSERT_EQ(ss->Read({&b, 1}).n, 1u);
    ASSERT_FALSE(ss->Write(base::AsBytes("y")).err);
    ASSERT_EQ(cs->Read({&b, 1}).n, 1u);
    StreamPtr actor = c.from_client ? cs : ss;
    StreamPtr peer = c.from_client ? ss : cs;
    switch (c.how) {
      case How::kClose: {
        ASSERT_FALSE(actor->Write(base::AsBytes("last")).err);
        ASSERT_FALSE(actor->Close());
        uint8_t buf[8];
        auto r = base::ReadFull(*peer, std::span(buf, 4));
        EXPECT_EQ(base::AsString(std::span<const uint8_t>(buf, r.n)), "last");
        EXPECT_TRUE(base::Is(peer->Read(buf).err, base::kEOF));
        EXPECT_TRUE(base::Is(actor->Write(base::AsBytes("z")).err, base::kErrClosed));
        // The other direction stays open.
        ASSERT_FALSE(peer->Write(base::AsBytes("back")).err);
        EXPECT_EQ(base::ReadFull(*actor, std::span(buf, 4)).n, 4u);
        break;
      }
      case How::kCancelWrite: {
        actor->CancelWrite(5);
        uint8_t buf[8];
        auto r = peer->Read(buf);
        auto* se = base::As<StreamError>(r.err);
        ASSERT_NE(se, nullptr) << r.err.Text();
        EXPECT_EQ(se->kind(), StreamError::Kind::kReset);
        EXPECT_EQ(se->code(), 5u);
        break;
      }
      case How::kCancelRead: {
        actor->CancelRead(6);
        EXPECT_TRUE(base::Is(actor->Read({&b, 1}).err, base::kErrClosed));
        // The peer's writes fail once the stop arrives.
        base::Error werr;
        ASSERT_TRUE(FinishesInTime([&] {
          std::vector<uint8_t> chunk(16 * 1024);
          while (!(werr = peer->Write(chunk).err)) {
          }
        }));
        EXPECT_NE(base::As<StreamError>(werr), nullptr) << werr.Text();
        break;
      }
    }
    cs->CancelRead(0);
    cs->CancelWrite(0);
    ss->CancelRead(0);
    ss->CancelWrite(0);
  }
}

// With a stream limit of one, a second open waits (a bounded wait ends by its deadline) and goes
// ahead once both sides are done with the first stream.
TEST(QuicTest, OpenWaitsForCreditThenProceeds) {
  Config server_cfg;
  server_cfg.max_incoming_streams = 1;
  auto p = Connect({}, server_cfg);
  ASSERT_TRUE(p.server);
  auto [first, err] = p.client->OpenStream();
  ASSERT_FALSE(err);
  ASSERT_FALSE(first->Write(base::AsBytes("1")).err);
  auto [sfirst, aerr] = p.server->AcceptStream();
  ASSERT_FALSE(aerr);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto bounded = p.client->OpenStream(ctx);
  cancel();
  EXPECT_TRUE(base::Is(bounded.err, base::kErrDeadlineExceeded)) << bounded.err.Text();

  std::promise<StreamResult> opened;
  std::thread opener([&] { opened.set_value(p.client->OpenStream()); });
  uint8_t b;
  ASSERT_EQ(sfirst->Read({&b, 1}).n, 1u);
  (void)first->Close();  // nothing to do if closing fails
  EXPECT_TRUE(base::Is(sfirst->Read({&b, 1}).err, base::kEOF));
  (void)sfirst->Close();  // nothing to do if closing fails
  EXPECT_TRUE(base::Is(first->Read({&b, 1}).err, base::kEOF));

  auto fut = opened.get_future();
  ASSERT_EQ(fut.wait_for(kWatchdog), std::future_status::ready);
  opener.join();
  auto second = fut.get();
  ASSERT_FALSE(second.err) << second.err.Text();
  ASSERT_FALSE(second.stream->Write(base::AsBytes("2")).err);
  auto [ssecond, aerr2] = p.server->AcceptStream();
  ASSERT_FALSE(aerr2);
  ASSERT_EQ(ssecond->Read({&b, 1}).n, 1u);
  EXPECT_EQ(b, '2');
}

// A long-lived connection never runs out of stream slots: they come back as streams close.
TEST(QuicTest, StreamSlotsComeBack) {
  Config server_cfg;
  server_cfg.max_incoming_streams = 2;
  auto p = Connect({}, server_cfg);
  ASSERT_TRUE(p.server);
  std::thread server([&] {
    for (;;) {
      auto [s, err] = p.server->AcceptStream();
      if (err) return;
      (void)base::Copy(*s, *s);  // the test checks what follows
      (void)s->Close();          // nothing to do if closing fails
    }
  });
  int done = 0;
  ASSERT_TRUE(FinishesInTime([&] {
    for (int i = 0; i < 50; i++) {
      auto [s, err] = p.client->OpenStream();
      if (err) return;
      (void)s->Write(base::AsBytes("ping"));  // the reader checks what arrives
      (void)s->Close();                       // nothing to do if closing fails
      uint8_t buf[8];
      if (base::ReadFull(*s, std::span(buf, 4)).err) return;
      if (base::Is(s->Read(buf).err, base::kEOF)) done++;
    }
  }));
  EXPECT_EQ(done, 50);
  (void)p.client->CloseWithError(0, "");  // nothing to do if closing fails
  server.join();
}

TEST(QuicTest, CloseWithErrorReachesPeer) {
  auto p = Connect();
  ASSERT_TRUE(p.server);
  auto [cs, err] = p.client->OpenStream();
  ASSERT_FALSE(err);
  std::promise<base::Error> accepted;
  std::thread t([&] { accepted.set_value(p.server->AcceptStream().err); });
  ASSERT_FALSE(p.client->CloseWithError(0x42, "bye"));
  auto fut = accepted.get_future();
  ASSERT_EQ(fut.wait_for(kWatchdog), std::future_status::ready);
  t.join();
  auto remote = fut.get();
  auto* ae = base::As<ApplicationError>(remote);
  ASSERT_NE(ae, nullptr) << remote.Text();
  EXPECT_EQ(ae->code(), 0x42u);
  EXPECT_EQ(ae->reason(), "bye");
  EXPECT_TRUE(ae->remote());
  uint8_t b;
  auto* local = base::As<ApplicationError>(cs->Read({&b, 1}).err);
  ASSERT_NE(local, nullptr);
  EXPECT_FALSE(local->remote());
  EXPECT_TRUE(p.client->OpenStream().err);
}

TEST(QuicTest, IdleTimeoutEndsBothSides) {
  Config cfg;
  cfg.max_idle_timeout = 300ms;
  auto p = Connect(cfg, cfg);
  ASSERT_TRUE(p.server);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  auto server_end = p.server->AcceptStream(ctx).err;
  auto client_end = p.client->AcceptStream(ctx).err;
  cancel();
  EXPECT_TRUE(base::Is(server_end, kErrIdleTimeout)) << server_end.Text();
  EXPECT_TRUE(base::Is(client_end, kErrIdleTimeout)) << client_end.Text();
  EXPECT_TRUE(base::IsTimeout(client_end));
}

TEST(QuicTest, KeepAliveHoldsAnIdleConnection) {
  Config server_cfg, client_cfg;
  server_cfg.max_idle_timeout = client_cfg.max_idle_timeout = 400ms;
  client_cfg.keep_alive_period = 100ms;
  auto p = Connect(client_cfg, server_cfg);
  ASSERT_TRUE(p.server);
  std::this_thread::sleep_for(1500ms);  // several idle time-outs' worth without traffic
  auto [cs, err] = p.client->OpenStream();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(cs->Write(base::AsBytes("alive")).err);
  auto [ss, aerr] = p.server->AcceptStream();
  ASSERT_FALSE(aerr) << aerr.Text();
}

TEST(QuicTest, ServerCertificateChecks) {
  struct Case {
    const char* name;
    void (*adjust)(TLSSettings& client, TLSSettings& server);
    bool ok;
    const char* error = "";  // part of the client's error text
  };
  const Case cases[] = {
      {"test CA", [](TLSSettings&, TLSSettings&) {}, true},
      {"wrong CA",
       [](TLSSettings& c, TLSSettings&) { c.ca_pem = testing::PKI().other_ca.cert_pem; }, false,
       "NOT trusted"},
      {"wrong server name", [](TLSSettings& c, TLSSettings&) { c.server_name = "other.test"; },
       false, "does not match"},
      {"IP literal name", [](TLSSettings& c, TLSSettings&) { c.server_name = "127.0.0.1"; }, true},
      {"no verification",
       [](TLSSettings& c, TLSSettings&) {
         c.ca_pem = testing::PKI().other_ca.cert_pem;
         c.verify_peer = false;
       },
       true},
      {"client certificate missing",
       [](TLSSettings&, TLSSettings& s) { s.ca_pem = testing::PKI().ca.cert_pem; }, false},
      {"client certificate given",
       [](TLSSettings& c, TLSSettings& s) {
         s.ca_pem = testing::PKI().ca.cert_pem;
         c.cert_pem = testing::PKI().client.cert_pem;
         c.key_pem = testing::PKI().client.key_pem;
       },
       true},
      {"other protocol", [](TLSSettings& c, TLSSettings&) { c.alpn = {"h3"}; }, false,
       "application protocol"},
      {"protocol among others",
       [](TLSSettings& c, TLSSettings&) {
         c.alpn = {"h3", "qev"};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSSettings client = ClientTLS(), server = ServerTLS();
    c.adjust(client, server);
    auto [l, lerr] = Listen("127.0.0.1:0", server, {});
    ASSERT_FALSE(lerr) << lerr.Text();
    auto [conn, err] = Dial(base::Background(), l->Addr().String(), client, {});
    if (!c.ok) {
      EXPECT_TRUE(err) << "handshake should fail";
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto [s, aerr] = l->Accept();
    EXPECT_FALSE(aerr) << aerr.Text();
  }
}

// A relay-like server takes a new connection after each one ends.
TEST(QuicTest, ListenerTakesNewConnectionsAfterEachEnds) {
  auto [l, err] = Listen("127.0.0.1:0", ServerTLS(), {});
  ASSERT_FALSE(err);
  for (int login = 0; login < 3; login++) {
    auto [c, derr] = Dial(base::Background(), l->Addr().String(), ClientTLS(), {});
    ASSERT_FALSE(derr) << derr.Text();
    auto [s, aerr] = l->Accept();
    ASSERT_FALSE(aerr) << aerr.Text();
    auto [cs, oerr] = c->OpenStream();
    ASSERT_FALSE(oerr);
    ASSERT_FALSE(cs->Write(base::AsBytes("login")).err);
    auto [ss, serr] = s->AcceptStream();
    ASSERT_FALSE(serr) << serr.Text();
    (void)c->CloseWithError(0, "");  // nothing to do if closing fails
  }
}

TEST(QuicTest, ListenerCloseEndsItsConnections) {
  auto p = Connect();
  ASSERT_TRUE(p.server);
  ASSERT_FALSE(p.listener->Close());
  EXPECT_TRUE(base::Is(p.server->OpenStream().err, kErrListenerClosed));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  auto end = p.client->AcceptStream(ctx).err;
  cancel();
  auto* ae = base::As<ApplicationError>(end);
  ASSERT_NE(ae, nullptr) << end.Text();
  EXPECT_TRUE(ae->remote());
  EXPECT_TRUE(base::Is(p.listener->Accept().err, kErrListenerClosed));
}

// A server gone without a word while the client still sends (its process killed: the port the
// client talks to closes), and then a server started again on that port: the client learns of
// the end from the network, long before its idle time-out. A server with the same key answers
// with a stateless reset the client recognises, even to an idle client's keep-alive ping (a
// packet of 40 bytes or so); one with another key cannot end it so.
TEST(QuicTest, ClientLearnsOfAServerGoneFromItsPort) {
  enum class Then { kNothing, kSameKey, kOtherKey };
  struct Case {
    const char* name;
    Then then;
    bool idle;  // sends nothing after the end but its keep-alive pings
    base::Error want;
  };
  const Case cases[] = {
      {"killed", Then::kNothing, false, kErrPeerRefused},
      {"killed and started again", Then::kSameKey, false, kErrStatelessReset},
      {"started again, the client idle", Then::kSameKey, true, kErrStatelessReset},
      {"a stranger on its port", Then::kOtherKey, false, kErrIdleTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [listener, lerr] = Listen("127.0.0.1:0", ServerTLS(), {});
    ASSERT_FALSE(lerr) << lerr.Text();
    auto relay = std::make_unique<base::testutil::UdpRelay>(listener->Addr().Endpoint()->port,
                                                            base::testutil::UdpRelay::Faults{});
    const std::string front = "127.0.0.1:" + std::to_string(relay->Port());
    Config cfg;
    cfg.max_idle_timeout = 3s;  // the last case's end
    if (c.idle) cfg.keep_alive_period = 200ms;
    auto [client, derr] = Dial(base::Background(), front, ClientTLS(), cfg);
    ASSERT_FALSE(derr) << derr.Text();
    auto [server, aerr] = listener->Accept();
    ASSERT_FALSE(aerr) << aerr.Text();
    auto [cs, oerr] = client->OpenStream();
    ASSERT_FALSE(oerr);
    ASSERT_FALSE(cs->Write(base::AsBytes("hello")).err);
    auto [ss, serr] = server->AcceptStream();
    ASSERT_FALSE(serr) << serr.Text();
    uint8_t greeting[5];
    ASSERT_FALSE(base::ReadFull(*ss, greeting).err);  // acknowledged by now or soon

    relay.reset();
    ListenerPtr again;
    if (c.then != Then::kNothing) {
      TLSSettings tls = ServerTLS();
      if (c.then == Then::kOtherKey) {
        tls.cert_pem = testing::PKI().client.cert_pem;
        tls.key_pem = testing::PKI().client.key_pem;
      }
      auto [l, err] = Listen(front, tls, {});
      ASSERT_FALSE(err) << err.Text();
      again = l;
    }
    // Unacknowledged bytes: the client resends them until it learns the server is gone.
    if (!c.idle) {
      ASSERT_FALSE(cs->Write(base::AsBytes("anyone?")).err);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    auto end = client->AcceptStream(ctx).err;
    cancel();
    EXPECT_TRUE(base::Is(end, c.want)) << end.Text();
    if (c.then == Then::kNothing) {
      EXPECT_TRUE(base::Is(end, base::kErrConnRefused));
    }
    uint8_t b;
    EXPECT_TRUE(base::Is(cs->Read({&b, 1}).err, c.want));
  }
}

// A peer that never answers: the dial ends with its context, or with the handshake time-out.
TEST(QuicTest, DialEndsByContextOrHandshakeTimeout) {
  auto [silent, err] = base::ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(err);
  std::string addr = silent->LocalAddr().String();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto r = Dial(ctx, addr, ClientTLS(), {});
  cancel();
  EXPECT_TRUE(base::Is(r.err, base::kErrDeadlineExceeded)) << r.err.Text();

  Config cfg;
  cfg.handshake_timeout = 200ms;
  r = Dial(base::Background(), addr, ClientTLS(), cfg);
  EXPECT_TRUE(base::Is(r.err, kErrHandshakeTimeout)) << r.err.Text();
  EXPECT_TRUE(base::IsTimeout(r.err));
}

TEST(QuicTest, SettingsThatCannotWork) {
  TLSSettings no_roots = ClientTLS();
  no_roots.ca_pem.clear();
  TLSSettings no_name = ClientTLS();
  no_name.server_name.clear();
  TLSSettings no_alpn = ClientTLS();
  no_alpn.alpn.clear();
  for (const auto* s : {&no_roots, &no_name, &no_alpn}) {
    EXPECT_TRUE(Dial(base::Background(), "127.0.0.1:9", *s, {}).err);
  }
  TLSSettings server_without_pair = ServerTLS();
  server_without_pair.cert_pem.clear();
  EXPECT_TRUE(Listen("127.0.0.1:0", server_without_pair, {}).err);
}

}  // namespace
}  // namespace qev::platform::quic
