#include "platform/kcp/session.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/conntest/conntest.h"
#include "base/io.h"
#include "base/task.h"
#include "base/testutil/udp_relay.h"
#include "base/testutil/watchdog.h"
#include "platform/kcp/fec_format.h"
#include "platform/kcp/listener.h"
#include "platform/kcp/segment.h"
#include "platform/kcp/test_link.h"

namespace qev::platform::kcp {
namespace {

using base::testutil::UdpRelay;
using testing::Pattern;

// The settings of a peer-to-peer tunnel: conversation 1, windows 1024 and 1024.
Config TunnelConfig() {
  Config c;
  c.send_window = 1024;
  c.receive_window = 1024;
  return c;
}

int PortOf(const base::Addr& addr) {
  return addr.Endpoint() ? addr.Endpoint()->port : 0;
}

base::UDPAddr Loopback(int port) {
  return {base::IP::V4Loopback(), port, ""};
}

// Two sessions over two loopback sockets of the caller, as a tunnel after hole punching.
struct SocketPair {
  base::UDPConnPtr sa, sb;
  std::shared_ptr<Session> a, b;
};
SocketPair MakeSocketPair(bool connected, const Config& config = TunnelConfig()) {
  SocketPair p;
  p.sa = base::ListenUDP("127.0.0.1:0").conn;
  p.sb = base::ListenUDP("127.0.0.1:0").conn;
  base::UDPAddr addr_a = Loopback(PortOf(p.sa->LocalAddr()));
  base::UDPAddr addr_b = Loopback(PortOf(p.sb->LocalAddr()));
  if (connected) {
    // Connected sockets on the same ports, as a tunnel re-binds the punched port.
    int port_a = addr_a.port, port_b = addr_b.port;
    (void)p.sa->Close();  // nothing to do if closing fails
    (void)p.sb->Close();  // nothing to do if closing fails
    p.sa = base::DialUDP(addr_b, Loopback(port_a)).conn;
    p.sb = base::DialUDP(addr_a, Loopback(port_b)).conn;
  }
  // The sockets are the test's: it gives them room for a window's burst.
  for (auto& s : {p.sa, p.sb}) {
    (void)s->SetReadBuffer(4 << 20);   // a refused size keeps the default
    (void)s->SetWriteBuffer(4 << 20);  // a refused size keeps the default
  }
  p.a = NewSession(p.sa, connected, addr_b, 1, config).session;
  p.b = NewSession(p.sb, connected, addr_a, 1, config).session;
  return p;
}

base::conntest::Pair SocketConnPair() {
  auto p = std::make_shared<SocketPair>(MakeSocketPair(true));
  return {p->a, p->b, [p] {
            (void)p->a->Close();   // nothing to do if closing fails
            (void)p->b->Close();   // nothing to do if closing fails
            (void)p->sa->Close();  // nothing to do if closing fails
            (void)p->sb->Close();  // nothing to do if closing fails
          }};
}

// A dialled session and the listener's session for it; the dialler's first byte makes the
// listener's session and is read away.
base::conntest::Pair DialListenPair() {
  auto listener = Listen("127.0.0.1:0", TunnelConfig()).listener;
  auto dialed =
      Dial("127.0.0.1:" + std::to_string(PortOf(listener->Addr())), TunnelConfig()).session;
  uint8_t hello = 'h';
  (void)dialed->Write({&hello, 1});  // the reader checks what arrives
  auto accepted = listener->AcceptSession().session;
  (void)base::ReadFull(*accepted, {&hello, 1});  // the test checks what follows
  // nothing to do if closing fails
  return {dialed, accepted, [listener] { (void)listener->Close(); }};
}

const base::conntest::Rules kKcpRules = {.peer_close_gives_eof = false};
QEV_CONN_CONFORMANCE(KcpOverSockets, SocketConnPair, kKcpRules);
QEV_CONN_CONFORMANCE(KcpDialListen, DialListenPair, kKcpRules);

// Sends `bytes` each way at once and checks what arrives.
void ExchangeBothWays(base::Conn& a, base::Conn& b, size_t bytes) {
  auto from_a = Pattern(bytes, 11), from_b = Pattern(bytes, 12);
  std::vector<uint8_t> at_a(bytes), at_b(bytes);
  std::thread wa([&] { EXPECT_FALSE(base::WriteAll(a, from_a).err); });
  std::thread wb([&] { EXPECT_FALSE(base::WriteAll(b, from_b).err); });
  std::thread ra([&] { EXPECT_FALSE(base::ReadFull(a, at_a).err); });
  EXPECT_FALSE(base::ReadFull(b, at_b).err);
  ra.join();
  wa.join();
  wb.join();
  EXPECT_TRUE(at_b == from_a);
  EXPECT_TRUE(at_a == from_b);
}

TEST(SessionTest, Moves64MiBBothWaysOverLoopback) {
  auto p = MakeSocketPair(false);
  ExchangeBothWays(*p.a, *p.b, 64u << 20);
  (void)p.a->Close();  // nothing to do if closing fails
  (void)p.b->Close();  // nothing to do if closing fails
}

TEST(SessionTest, SurvivesLossReorderingAndDuplicatesWithFecRecoveries) {
  struct Case {
    const char* name;
    UdpRelay::Faults faults;
  };
  const Case cases[] = {
      {"loss 5%", {0.05, 0.01, 10}},
      {"loss 20%", {0.20, 0.02, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = Listen("127.0.0.1:0", TunnelConfig()).listener;
    UdpRelay relay(PortOf(listener->Addr()), c.faults);
    auto dialed = Dial("127.0.0.1:" + std::to_string(relay.Port()), TunnelConfig()).session;
    ASSERT_TRUE(dialed);
    uint8_t hello = 'h';
    (void)dialed->Write({&hello, 1});  // the reader checks what arrives
    auto accepted = listener->AcceptSession().session;
    ASSERT_TRUE(accepted);
    ASSERT_FALSE(base::ReadFull(*accepted, {&hello, 1}).err);
    ExchangeBothWays(*dialed, *accepted, 4u << 20);
    EXPECT_GT(dialed->GetStats().fec_recovered + accepted->GetStats().fec_recovered, 0u);
    EXPECT_GT(dialed->GetStats().retransmissions, 0u);
    (void)dialed->Close();    // nothing to do if closing fails
    (void)listener->Close();  // nothing to do if closing fails
  }
}

TEST(SessionTest, SettingsAreSeenOnTheWire) {
  struct Case {
    const char* name;
    bool dial;  // Dial with the relay-server settings, or a tunnel session with conversation 1
    uint16_t window;
  };
  for (const Case& c : {Case{"dial", true, 512}, Case{"tunnel", false, 1024}}) {
    SCOPED_TRACE(c.name);
    base::Mutex mu;
    size_t largest = 0;
    std::set<uint32_t> convs;
    std::set<uint16_t> windows;
    auto watch = [&](std::vector<uint8_t>& d, bool to_target) {
      base::MutexLock lk(mu);
      largest = std::max(largest, d.size());
      auto p = ParseFecPacket(d);
      if (to_target && p && p->type == kTypeData && p->kcp.size() >= kOverhead) {
        SegmentHeader h = DecodeHeader(p->kcp.data());
        convs.insert(h.conv);
        if (windows.empty()) windows.insert(h.wnd);
      }
      return true;
    };
    Config config = c.dial ? Config{} : TunnelConfig();
    auto sink = base::ListenUDP("127.0.0.1:0").conn;
    auto listener = Listen("127.0.0.1:0", config).listener;
    UdpRelay relay(PortOf(listener->Addr()), {}, watch);
    std::shared_ptr<Session> s;
    base::UDPConnPtr own;
    if (c.dial) {
      s = Dial("127.0.0.1:" + std::to_string(relay.Port())).session;
    } else {
      own = base::ListenUDP("127.0.0.1:0").conn;
      s = NewSession(own, false, Loopback(relay.Port()), 1, config).session;
    }
    ASSERT_TRUE(s);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      auto accepted = listener->AcceptSession().session;
      std::vector<uint8_t> buf(1 << 20);
      for (size_t got = 0; got < (2u << 20) && accepted;) {
        auto r = accepted->Read(buf);
        if (r.err) break;
        got += r.n;
      }
      done = true;
    });
    EXPECT_FALSE(base::WriteAll(*s, Pattern(2u << 20, 3)).err);
    reader.join();
    base::MutexLock lk(mu);
    EXPECT_EQ(largest, 1350u) << "full datagrams fill the MTU, FEC header included";
    ASSERT_EQ(convs.size(), 1u);
    if (c.dial) {
      EXPECT_EQ(*convs.begin(), s->Conv());
    } else {
      EXPECT_EQ(*convs.begin(), 1u);
    }
    EXPECT_EQ(*windows.begin(), c.window) << "receive window, advertised while nothing is queued";
    (void)s->Close();             // nothing to do if closing fails
    (void)listener->Close();      // nothing to do if closing fails
    if (own) (void)own->Close();  // nothing to do if closing fails
  }
}

TEST(SessionTest, DropsDatagramsThatAreNotItsKcp) {
  auto p = MakeSocketPair(false);
  auto intruder = base::ListenUDP("127.0.0.1:0").conn;
  base::UDPAddr target = Loopback(PortOf(p.sb->LocalAddr()));
  // From the peer's own address, so the source check does not catch them: random bytes, and
  // packets that look like FEC data or parity of another conversation.
  auto junk_from_peer = [&] {
    std::vector<std::vector<uint8_t>> junk;
    junk.push_back(Pattern(100, 1));
    std::vector<uint8_t> forged(kFecHeaderSizePlus2 + kOverhead + 10, 0);
    PutU16(forged.data() + 4, kTypeData);
    PutU16(forged.data() + 6, static_cast<uint16_t>(forged.size() - 6));
    EncodeHeader(forged.data() + 8, {99, kCmdPush, 0, 32, 0, 0, 0, 10});
    junk.push_back(forged);
    return junk;
  };
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) {
      // the reader checks what arrives
      for (auto& j : junk_from_peer()) (void)p.sa->WriteTo(j, target);
      (void)intruder->WriteTo(Pattern(60, 2), target);  // from elsewhere
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ExchangeBothWays(*p.a, *p.b, 1u << 20);
  stop = true;
  noise.join();
  EXPECT_GT(p.b->GetStats().dropped_datagrams, 0u);
  (void)p.a->Close();  // nothing to do if closing fails
  (void)p.b->Close();  // nothing to do if closing fails
}

TEST(SessionTest, CloseOverAGivenSocketStopsReadingItAndLeavesItOpen) {
  auto p = MakeSocketPair(false);
  ExchangeBothWays(*p.a, *p.b, 1000);
  ASSERT_FALSE(p.b->Close());
  EXPECT_TRUE(base::Is(p.b->Close(), base::kErrClosed));
  uint8_t buf[1];
  EXPECT_TRUE(base::Is(p.b->Read(buf).err, base::kErrClosed));
  // The socket is the caller's again: what arrives now is for the caller to read.
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  (void)p.sa->WriteTo(ping, Loopback(PortOf(p.sb->LocalAddr())));  // the reader checks what arrives
  // fails only when closed or without deadlines
  (void)p.sb->SetReadDeadline(base::Now() + std::chrono::seconds(10));
  uint8_t got[16];
  for (;;) {
    auto r = p.sb->ReadFrom(got);
    ASSERT_FALSE(r.err);
    if (r.n == 4) break;  // a's KCP traffic may still come before it
  }
  EXPECT_EQ(std::string(got, got + 4), "ping");
  (void)p.a->Close();  // nothing to do if closing fails
}

TEST(SessionTest, CloseSendsWhatIsQueued) {
  // With write delay, written data waits for the next update; Close must send it, not drop it.
  auto p = MakeSocketPair(true);
  const auto data = Pattern(50 * 1000, 4);
  ASSERT_FALSE(base::WriteAll(*p.a, data).err);
  ASSERT_FALSE(p.a->Close());
  std::vector<uint8_t> got(data.size());
  // fails only when closed or without deadlines
  (void)p.b->SetReadDeadline(base::Now() + std::chrono::seconds(30));
  ASSERT_FALSE(base::ReadFull(*p.b, got).err);
  EXPECT_TRUE(got == data);
  (void)p.b->Close();  // nothing to do if closing fails
}

// Holds the update loop in one of its callbacks until released (bounded), as a busy loop would.
class LoopHold final : public UpdateLoop::Updatable {
 public:
  std::optional<uint32_t> Update(uint32_t) override {
    entered.Close();
    (void)release.WaitFor(std::chrono::seconds(30));  // bounded: a failing test still ends
    return std::nullopt;
  }
  base::DoneSignal entered, release;
};

// With write delay, data that waited for window room leaves with an update of the loop, not
// from the writer: while the loop is held, acknowledgements that free room let the writer queue
// more, and nothing leaves until the loop runs again.
TEST(SessionTest, DataThatWaitedForRoomLeavesWithTheLoopsUpdate) {
  base::Mutex mu;
  std::vector<std::vector<uint8_t>> acks;  // the receiver's datagrams, held back
  bool hold_acks = true;
  size_t to_receiver = 0;
  auto listener = Listen("127.0.0.1:0", Config{}).listener;
  UdpRelay relay(PortOf(listener->Addr()), {}, [&](std::vector<uint8_t>& d, bool to_target) {
    base::MutexLock lk(mu);
    if (to_target) {
      ++to_receiver;
      return true;
    }
    if (!hold_acks) return true;
    acks.push_back(d);
    return false;
  });
  std::shared_ptr<Session> a = Dial("127.0.0.1:" + std::to_string(relay.Port())).session;
  ASSERT_TRUE(a);
  const auto data = Pattern(1 << 20, 5);
  std::atomic<size_t> received{0};
  std::thread writer([&] { EXPECT_FALSE(base::WriteAll(*a, data).err); });
  std::thread reader([&] {
    auto b = listener->AcceptSession().session;
    std::vector<uint8_t> buf(1 << 16);
    (void)b->SetReadDeadline(base::Now() + std::chrono::seconds(60));  // fails only when closed
    while (b && received < data.size()) {
      base::IoResult r = b->Read(buf);
      if (r.err) break;
      received += r.n;
    }
  });
  // The first window (as small as the receiver's first advertised one) is on its way and its
  // acknowledgements are held: the writer waits for room.
  const size_t window_bytes = 16 * (Config{}.mtu - kFecHeaderSizePlus2 - kOverhead);
  ASSERT_TRUE(base::testutil::WaitUntil(
      [&] {
        base::MutexLock lk(mu);
        return received >= window_bytes && !acks.empty();
      },
      "the first window and its acknowledgements"))
      << received << " of " << window_bytes << ", " << acks.size() << " held";

  auto hold = std::make_shared<LoopHold>();
  UpdateLoop::Default().Schedule(hold, 0);
  ASSERT_TRUE(hold->entered.WaitFor(std::chrono::seconds(30)));
  std::vector<std::vector<uint8_t>> held;
  size_t sent_before;
  {
    base::MutexLock lk(mu);
    held.swap(acks);
    hold_acks = false;
    sent_before = to_receiver;
  }
  for (const auto& d : held) a->OnDatagram(d, RawAddr{}, UpdateLoop::Default().NowMs());
  // The writer has room now; what it queues waits for the loop.
  for (base::Time until = base::Now() + std::chrono::milliseconds(300); base::Now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    base::MutexLock lk(mu);
    ASSERT_EQ(to_receiver, sent_before) << "sent from the writer while the loop was held";
  }
  hold->release.Close();
  writer.join();
  reader.join();
  EXPECT_EQ(received.load(), data.size());
  (void)a->Close();         // nothing to do if closing fails
  (void)listener->Close();  // nothing to do if closing fails
}

// A peer gone without a word (its process killed: its port closed) while data is on its way to
// it: the system's refusals of the resent segments end the session with their cause, where KCP
// alone would resend into the void until a keep-alive above gave up.
TEST(SessionTest, FailsWhenThePeersPortRefusesWhatItSends) {
  auto listener = Listen("127.0.0.1:0", TunnelConfig()).listener;
  auto dialed =
      Dial("127.0.0.1:" + std::to_string(PortOf(listener->Addr())), TunnelConfig()).session;
  ASSERT_TRUE(dialed);
  uint8_t hello = 'h';
  (void)dialed->Write({&hello, 1});  // the reader checks what arrives
  auto accepted = listener->AcceptSession().session;
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(base::ReadFull(*accepted, {&hello, 1}).err);
  ASSERT_FALSE(base::WriteAll(*accepted, {&hello, 1}).err);
  // fails only when closed or without deadlines
  (void)dialed->SetReadDeadline(base::Now() + std::chrono::seconds(30));
  ASSERT_FALSE(base::ReadFull(*dialed, {&hello, 1}).err);

  (void)listener->Close();  // nothing to do if closing fails
  const uint8_t data[] = {'l', 'o', 's', 't'};
  ASSERT_FALSE(dialed->Write(data).err);  // resent until the refusals end the session
  uint8_t buf[16];
  base::IoResult r = dialed->Read(buf);
  EXPECT_TRUE(base::Is(r.err, base::kErrConnRefused)) << r.err.Text();
  EXPECT_TRUE(base::Is(dialed->Write(data).err, base::kErrConnRefused));
  EXPECT_FALSE(dialed->Close());
}

TEST(SessionTest, ListenerMakesOneSessionPerSourceAndClosesThem) {
  auto listener = Listen("127.0.0.1:0", TunnelConfig()).listener;
  std::string address = "127.0.0.1:" + std::to_string(PortOf(listener->Addr()));
  // Stray datagrams first, one shaped like a data packet: none of them opens a session.
  auto stray = base::ListenUDP("127.0.0.1:0").conn;
  std::vector<uint8_t> lookalike(kFecHeaderSizePlus2 + kOverhead, 0);
  PutU16(lookalike.data() + 4, kTypeData);
  PutU16(lookalike.data() + 6, static_cast<uint16_t>(lookalike.size() - 6));
  for (const auto& d : {Pattern(40, 5), lookalike})
    (void)stray->WriteTo(d, Loopback(PortOf(listener->Addr())));  // the reader checks what arrives
  std::vector<std::shared_ptr<Session>> dialed, accepted;
  for (int i = 0; i < 3; ++i) {
    dialed.push_back(Dial(address, TunnelConfig()).session);
    uint8_t id = static_cast<uint8_t>('0' + i);
    (void)dialed.back()->Write({&id, 1});  // the reader checks what arrives
  }
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    accepted.push_back(listener->AcceptSession().session);
    // fails only when closed or without deadlines
    (void)accepted.back()->SetReadDeadline(base::Now() + std::chrono::seconds(10));
    uint8_t id = 0;
    ASSERT_FALSE(base::ReadFull(*accepted.back(), {&id, 1}).err);
    seen.insert(std::string(1, static_cast<char>(id)));
    // Answers go back to the session's own source.
    uint8_t echo = id;
    (void)accepted.back()->Write({&echo, 1});  // the reader checks what arrives
    uint8_t back = 0;
    ASSERT_FALSE(base::ReadFull(*dialed[id - '0'], {&back, 1}).err);
    EXPECT_EQ(back, id);
    EXPECT_EQ(accepted.back()->Conv(), dialed[id - '0']->Conv());
  }
  EXPECT_EQ(seen.size(), 3u);
  (void)stray->Close();     // nothing to do if closing fails
  (void)listener->Close();  // nothing to do if closing fails
  uint8_t buf[1];
  for (auto& s : accepted) EXPECT_TRUE(base::Is(s->Read(buf).err, base::kErrClosed));
  EXPECT_TRUE(base::Is(listener->Accept().err, base::kErrClosed));
  for (auto& s : dialed) (void)s->Close();  // nothing to do if closing fails
}

TEST(SessionTest, SessionsShareOneUpdateLoop) {
  UpdateLoop::Default();
  const size_t before = base::LiveTaskCount();
  std::vector<SocketPair> pairs;
  for (int i = 0; i < 40; ++i) pairs.push_back(MakeSocketPair(i % 2 == 0));
  for (auto& p : pairs) ExchangeBothWays(*p.a, *p.b, 2000);
  EXPECT_EQ(base::LiveTaskCount(), before);
  for (auto& p : pairs) {
    (void)p.a->Close();  // nothing to do if closing fails
    (void)p.b->Close();  // nothing to do if closing fails
  }
}

}  // namespace
}  // namespace qev::platform::kcp
