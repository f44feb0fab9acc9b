#include "client/proxy/udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "base/conn_wrapper.h"
#include "base/pipe.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "client/proxy/testutil.h"
#include "client/proxy/wrapper.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/util/net/conn.h"
#include "vantik/io/io.h"

namespace qev::client::proxy {
namespace {

using namespace std::chrono_literals;

struct Wire {
  std::string wire, codec;
  bool enc = false, comp = false;
};

// The relay's end of a UDP work connection: the proxy's layers in the same order over the pipe,
// then the packet read-writer.
class RelayEnd {
 public:
  RelayEnd(base::ConnPtr peer, const Wire& w) : peer_(peer) {
    base::ConnPtr s = peer;
    if (w.enc) s = vantik::io::WithEncryption(s, "token").stream;
    if (w.comp) s = vantik::io::WithCompressionFromPool(s).stream;
    auto rw =
        msg::NewUDPPacketReadWriter(util::net::WrapReadWriteCloserToConn(s, peer), w.wire, w.codec);
    EXPECT_FALSE(rw.err);
    conn_ = msg::NewConn(peer, rw.rw);
  }

  // False when the work connection is closed.
  bool Send(std::string_view payload, int fromPort) {
    msg::UDPPacket p;
    p.Content = base::ToBytes(payload);
    p.RemoteAddr = msg::UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 1), fromPort, ""});
    return !conn_->WriteMsg(p);
  }
  // The next message of the given type, skipping the others.
  template <class T>
  std::shared_ptr<T> Next() {
    for (;;) {
      msg::MessagePtr m;
      if (conn_->ReadMsg(&m)) return nullptr;
      if (msg::As<T>(m.get())) return std::static_pointer_cast<T>(m);
    }
  }
  base::ConnPtr peer() { return peer_; }

  // The task on which the proxy serves this work connection; the end closes its side first.
  void ServedBy(base::Task task) { serving_ = std::move(task); }
  ~RelayEnd() {
    if (!serving_.Joinable()) return;
    (void)peer_->Close();  // nothing to do if closing fails
    serving_.Join();
  }

 private:
  base::ConnPtr peer_;
  std::shared_ptr<msg::Conn> conn_;
  base::Task serving_;
};

// True when the other end of `peer` has been closed.
bool ClosedFar(const base::ConnPtr& peer) {
  uint8_t b[1];
  return base::Is(peer->Read(b).err, base::kEOF);
}

class UDPProxyTest : public ::testing::Test {
 protected:
  ProxyPtr Make(const std::string& type, const Wire& w = {}, base::Clock* clock = nullptr) {
    auto cfg = testutil::Record("dns", type, echo_.port());
    cfg->GetBaseConfig()->Transport.UseEncryption = w.enc;
    cfg->GetBaseConfig()->Transport.UseCompression = w.comp;
    auto common = testutil::CommonConfig();
    common->Transport.WireProtocol = w.wire;
    ProxyPtr p = NewProxy(base::Background(), cfg,
                          SessionOptions{.clientCfg = common,
                                         .encryptionKey = "token",
                                         .udpPacketCodec = w.codec,
                                         .clock = clock});
    EXPECT_NE(p, nullptr);
    EXPECT_FALSE(p->Run());
    proxies_.push_back(p);
    return p;
  }
  ~UDPProxyTest() override {
    for (auto& p : proxies_) p->Close();
  }

  // A new work connection for `p`, served on a task of its own, and the relay's end of it.
  std::unique_ptr<RelayEnd> Connect(const ProxyPtr& p, const Wire& w = {}) {
    auto [conn, peer] = base::NewPipe();
    auto end = std::make_unique<RelayEnd>(peer, w);
    end->ServedBy(base::Go([p, conn = conn] { p->InWorkConn(conn, msg::StartWorkConn{}); }));
    return end;
  }

  testutil::UDPEchoService echo_;
  std::vector<ProxyPtr> proxies_;
};

// Every wire form and layer combination: replies go back addressed to their sender, and each
// sender reaches the service from a socket of its own.
TEST_F(UDPProxyTest, RepliesReachTheirSenderInEveryForm) {
  const Wire forms[] = {{"v1", ""},
                        {"v2", ""},
                        {"v2", "binary-v1"},
                        {"v1", "", true, true},
                        {"v2", "binary-v1", true, false},
                        {"v2", "", false, true}};
  for (const Wire& w : forms) {
    SCOPED_TRACE(w.wire + " " + w.codec + " " + std::to_string(w.enc) + std::to_string(w.comp));
    for (const std::string type : {"udp", "sudp"}) {
      size_t before = echo_.senders().size();
      ProxyPtr p = Make(type, w);
      auto relay = Connect(p, w);
      ASSERT_TRUE(relay->Send("ping-a", 40000));
      ASSERT_TRUE(relay->Send("ping-b", 40001));
      std::map<int, std::string> got;
      for (int i = 0; i < 2; ++i) {
        auto reply = relay->Next<msg::UDPPacket>();
        ASSERT_TRUE(reply && reply->RemoteAddr);
        got[reply->RemoteAddr->port] = std::string(base::AsString(reply->Content));
        EXPECT_EQ(reply->RemoteAddr->ip.String(), "192.0.2.1");
      }
      EXPECT_EQ(got, (std::map<int, std::string>{{40000, "ping-a"}, {40001, "ping-b"}}));
      std::set<int> ports;
      auto senders = echo_.senders();
      for (size_t i = before; i < senders.size(); ++i) ports.insert(senders[i].port);
      EXPECT_EQ(ports.size(), 2u);
      p->Close();
    }
  }
}

// A work connection that records being marked urgent, as a multiplexer stream takes it.
class MarkableConn final : public base::ConnWrapper, public base::UrgentConn {
 public:
  using ConnWrapper::ConnWrapper;
  void SetUrgent() override { urgent = true; }
  std::atomic<bool> urgent{false};
};

// The datagrams' work connection goes ahead of bulk on a multiplexed connection: the proxy marks
// it, also under encryption and compression, whose layers keep the writes' sizes.
TEST_F(UDPProxyTest, TheWorkConnectionIsMarkedUrgent) {
  for (const Wire& w : {Wire{"v2", ""}, Wire{"v1", "", true, true}}) {
    for (const std::string type : {"udp", "sudp"}) {
      SCOPED_TRACE(type + " " + std::to_string(w.enc));
      ProxyPtr p = Make(type, w);
      auto [conn, peer] = base::NewPipe();
      auto markable = std::make_shared<MarkableConn>(conn);
      RelayEnd relay(peer, w);
      relay.ServedBy(base::Go([p, markable] { p->InWorkConn(markable, msg::StartWorkConn{}); }));
      ASSERT_TRUE(relay.Send("ping", 40000));
      ASSERT_TRUE(relay.Next<msg::UDPPacket>());
      EXPECT_TRUE(markable->urgent);
      p->Close();
    }
  }
}

// The replies of a burst that pile up while the work connection is busy go out together: each
// comes through whole and in order in every wire form and layer combination.
TEST_F(UDPProxyTest, BurstOfRepliesArrivesWholeAndInOrder) {
  const Wire forms[] = {{"v1", ""}, {"v2", "binary-v1"}, {"v1", "", true, true}};
  constexpr int kBurst = 40;
  for (const Wire& w : forms) {
    SCOPED_TRACE(w.wire + " " + w.codec + " " + std::to_string(w.enc) + std::to_string(w.comp));
    ProxyPtr p = Make("udp", w);
    auto relay = Connect(p, w);
    // fails only when closed or without deadlines
    (void)relay->peer()->SetReadDeadline(base::Now() + 30s);  // a reply that never comes fails
    // Nothing is read meanwhile: the reply task waits on its first write, the others pile up.
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(relay->Send("burst-" + std::to_string(i), 40000));
    for (int i = 0; i < kBurst; ++i) {
      auto reply = relay->Next<msg::UDPPacket>();
      ASSERT_TRUE(reply && reply->RemoteAddr);
      EXPECT_EQ(base::AsString(reply->Content), "burst-" + std::to_string(i));
      EXPECT_EQ(reply->RemoteAddr->port, 40000);
    }
    p->Close();
  }
}

// Counts the writes that reach the connection under it.
class CountingConn final : public base::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::IoResult Write(std::span<const uint8_t> data) override {
    writes_.fetch_add(1);
    return ConnWrapper::Write(data);
  }
  int writes() const { return writes_.load(); }

 private:
  std::atomic<int> writes_{0};
};

// A work connection's writer over a pipe whose writes are counted; `peer` is the relay's end.
// `writer` stays empty when the packet read-writer cannot be made.
struct CountedWriter {
  explicit CountedWriter(const Wire& w) {
    auto [conn, relay] = base::NewPipe();
    peer = relay;
    counting = std::make_shared<CountingConn>(conn);
    auto batch = std::make_shared<util::net::BatchWriteConn>(counting);
    msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(batch, w.wire, w.codec);
    EXPECT_FALSE(rw.err) << rw.err.Text();
    if (!rw.err) writer = std::make_unique<UDPWorkWriter>(msg::NewConn(batch, rw.rw), batch);
  }
  base::ConnPtr peer;
  std::shared_ptr<CountingConn> counting;
  std::unique_ptr<UDPWorkWriter> writer;
};

// While one write of replies is out, the bursts of every other source wait together and go out
// in the next write, each burst whole and in order, and each writer returns once its own burst
// is written; with a write per source they took one write each.
TEST(UDPWorkWriterTest, BurstsOfManySourcesShareTheNextWrite) {
  const Wire w{"v2", "binary-v1"};
  CountedWriter made(w);
  ASSERT_TRUE(made.writer);
  UDPWorkWriter& writer = *made.writer;
  const std::shared_ptr<CountingConn>& counting = made.counting;
  const base::ConnPtr& peer = made.peer;
  RelayEnd relay(peer, w);
  // fails only when closed or without deadlines
  (void)peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);

  constexpr int kSources = 8, kBurst = 2;
  std::vector<std::vector<msg::UDPPacket>> bursts(kSources, std::vector<msg::UDPPacket>(kBurst));
  for (int s = 0; s < kSources; ++s) {
    for (int i = 0; i < kBurst; ++i) {
      bursts[s][i].Content = base::ToBytes(std::to_string(s) + "-" + std::to_string(i));
      bursts[s][i].RemoteAddr =
          msg::UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 1), 40000 + s, ""});
    }
  }
  std::atomic<int> failures{0};
  auto write = [&](int s) {
    EXPECT_TRUE(writer.WriteReplies(
        bursts[s], [](const msg::UDPPacket&) {}, [&](const base::Error&) { failures++; }));
  };
  std::vector<base::Task> tasks;
  tasks.push_back(base::Go([&] { write(0); }));
  // Nothing reads yet: the first burst's write waits in the pipe while the others queue.
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return counting->writes() == 1; }, "first write"));
  for (int s = 1; s < kSources; ++s) tasks.push_back(base::Go([&, s] { write(s); }));
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return writer.WaitingBursts() == kSources - 1; },
                                        "the other bursts queued"));

  std::map<int, std::vector<std::string>> got;
  for (int n = 0; n < kSources * kBurst; ++n) {
    auto reply = relay.Next<msg::UDPPacket>();
    ASSERT_TRUE(reply && reply->RemoteAddr);
    got[reply->RemoteAddr->port - 40000].emplace_back(base::AsString(reply->Content));
  }
  for (base::Task& t : tasks) t.Join();
  for (int s = 0; s < kSources; ++s) {
    EXPECT_EQ(got[s],
              (std::vector<std::string>{std::to_string(s) + "-0", std::to_string(s) + "-1"}));
  }
  EXPECT_EQ(counting->writes(), 2);
  EXPECT_EQ(failures.load(), 0);
}

// A work connection that closes under queued bursts: the write out fails, every waiting writer
// returns (false once the connection is closed), and the failure is reported once.
TEST(UDPWorkWriterTest, ClosedConnectionReleasesEveryWaitingWriter) {
  const Wire w{"v2", "binary-v1"};
  CountedWriter made(w);
  ASSERT_TRUE(made.writer);
  UDPWorkWriter& writer = *made.writer;
  const std::shared_ptr<CountingConn>& counting = made.counting;
  const base::ConnPtr& peer = made.peer;

  constexpr int kSources = 4;
  std::vector<std::vector<msg::UDPPacket>> bursts(kSources, std::vector<msg::UDPPacket>(1));
  for (int s = 0; s < kSources; ++s) {
    bursts[s][0].Content = base::ToBytes("reply");
    bursts[s][0].RemoteAddr = msg::UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 1), 40000 + s, ""});
  }
  std::atomic<int> failures{0};
  std::vector<base::Task> tasks;
  auto write = [&](int s) {
    (void)writer.WriteReplies(
        bursts[s], [](const msg::UDPPacket&) {}, [&](const base::Error&) { failures++; });
  };
  tasks.push_back(base::Go([&] { write(0); }));
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return counting->writes() == 1; }, "first write"));
  for (int s = 1; s < kSources; ++s) tasks.push_back(base::Go([&, s] { write(s); }));
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return writer.WaitingBursts() == kSources - 1; },
                                        "the other bursts queued"));
  writer.closed.Close();
  (void)peer->Close();  // nothing to do if closing fails
  for (base::Task& t : tasks) t.Join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_FALSE(writer.WriteReplies(
      bursts[0], [](const msg::UDPPacket&) {}, [&](const base::Error&) { failures++; }));
  EXPECT_EQ(failures.load(), 1);
}

TEST_F(UDPProxyTest, SecondWorkConnectionReplacesTheFirst) {
  ProxyPtr p = Make("udp");
  auto first = Connect(p);
  ASSERT_TRUE(first->Send("first", 40000));
  ASSERT_TRUE(first->Next<msg::UDPPacket>());
  auto second = Connect(p);
  EXPECT_TRUE(ClosedFar(first->peer()));
  ASSERT_TRUE(second->Send("again", 40000));
  auto reply = second->Next<msg::UDPPacket>();
  ASSERT_TRUE(reply);
  EXPECT_EQ(base::AsString(reply->Content), "again");
}

// Two work connections at the same moment: one after the other, so exactly one stays live; the
// call of the one replaced returns, the other serves until Close.
TEST_F(UDPProxyTest, SimultaneousWorkConnectionsLeaveOneLive) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ProxyPtr p = Make("udp");
    auto [a, aPeer] = base::NewPipe();
    auto [b, bPeer] = base::NewPipe();
    base::DoneSignal aDone, bDone;
    base::Task ta = base::Go([&, a = a, aDone] {
      p->InWorkConn(a, msg::StartWorkConn{});
      aDone.Close();
    });
    base::Task tb = base::Go([&, b = b, bDone] {
      p->InWorkConn(b, msg::StartWorkConn{});
      bDone.Close();
    });
    base::Select(base::DoneCase(aDone), base::DoneCase(bDone));
    const bool aReplaced = aDone.IsClosed();
    EXPECT_TRUE(ClosedFar(aReplaced ? aPeer : bPeer));
    base::ConnPtr live = aReplaced ? bPeer : aPeer;
    {
      RelayEnd end(live, {});
      EXPECT_TRUE(end.Send("x", 40000) && end.Next<msg::UDPPacket>());
    }
    EXPECT_FALSE((aReplaced ? bDone : aDone).IsClosed()) << "the live one stopped serving";
    p->Close();
    ta.Join();
    tb.Join();
    EXPECT_TRUE(ClosedFar(live));
  }
}

// Serving ends with the work connection: once the proxy closes, the call returns, and the
// heartbeat and every reply task have ended with it.
TEST_F(UDPProxyTest, ServingEndsWithEveryTaskOfTheWorkConnection) {
  for (const std::string type : {"udp", "sudp"}) {
    SCOPED_TRACE(type);
    ProxyPtr p = Make(type);
    const size_t before = base::LiveTaskCount();
    auto [conn, peer] = base::NewPipe();
    RelayEnd relay(peer, {});
    base::Task serving = base::Go([p, conn = conn] { p->InWorkConn(conn, msg::StartWorkConn{}); });
    for (int port : {40000, 40001, 40002}) {
      ASSERT_TRUE(relay.Send("to-" + std::to_string(port), port));
      ASSERT_TRUE(relay.Next<msg::UDPPacket>());
    }
    p->Close();
    serving.Join();
    EXPECT_LE(base::LiveTaskCount(), before) << "a task of the work connection outlived it";
    EXPECT_TRUE(ClosedFar(peer));
  }
}

TEST_F(UDPProxyTest, WorkConnectionAfterCloseIsClosed) {
  for (const std::string type : {"udp", "sudp"}) {
    ProxyPtr p = Make(type);
    p->Close();
    auto relay = Connect(p);
    EXPECT_TRUE(ClosedFar(relay->peer())) << type;
  }
}

TEST_F(UDPProxyTest, CloseOfSUDPEndsEveryWorkConnection) {
  ProxyPtr p = Make("sudp");
  std::vector<std::unique_ptr<RelayEnd>> relays;
  for (int i = 0; i < 3; ++i) relays.push_back(Connect(p));
  ASSERT_TRUE(relays[1]->Send("still", 40000));
  auto reply = relays[1]->Next<msg::UDPPacket>();
  ASSERT_TRUE(reply);
  p->Close();
  for (auto& r : relays) EXPECT_TRUE(ClosedFar(r->peer()));
}

// A relay that sends nothing still gets a Ping every 30 s on each work connection.
TEST_F(UDPProxyTest, PingEveryThirtySeconds) {
  static auto* clock = new base::FakeClock();  // outlives every task of the test binary
  for (const std::string type : {"udp", "sudp"}) {
    SCOPED_TRACE(type);
    ProxyPtr p = Make(type, {}, clock);
    auto relay = Connect(p);
    base::Chan<int> pings(8);
    base::Task reader = base::Go([&] {
      while (relay->Next<msg::Ping>()) pings.Send(1);
    });
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock->BlockUntilWaiters(1));
      EXPECT_FALSE(pings.TryRecv());
      clock->Advance(30s);
      EXPECT_EQ(msg::Next(pings), 1);
    }
    p->Close();
    (void)relay->peer()->Close();  // nothing to do if closing fails
    reader.Join();
  }
}

TEST_F(UDPProxyTest, UnresolvableLocalAddressFailsTheStart) {
  auto cfg = testutil::Record("dns", "udp", 53);
  cfg->GetBaseConfig()->LocalIP = "no-such-host.invalid";
  auto w =
      NewWrapper(base::Background(), cfg, SessionOptions{.clientCfg = testutil::CommonConfig()},
                 [](const event::Payload&) { return base::Error(); });
  w->Start();
  while (w->GetStatus().Phase != "wait start") std::this_thread::sleep_for(1ms);
  base::Error err = w->SetRunningStatus("", "");
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("no-such-host.invalid"));
  EXPECT_EQ(w->GetStatus().Phase, "start error");
  w->Stop();
}

}  // namespace
}  // namespace qev::client::proxy
