// The proxies of the tunnel client end to end through the relay test peer: tcp in bulk to a
// local echo, udp per public source in both wires, sudp work connections, encryption and
// compression as the relay reads them, the client-side bandwidth limit on the fake clock, PROXY
// protocol headers read by haproxy, health checks that withdraw and restore a proxy, and a
// second answer to a running proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include "base/bytes.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/task.h"
#include "client/proxy/testutil.h"
#include "pkg/msg/udp_packet.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using client::proxy::testutil::EchoService;
using client::proxy::testutil::UDPEchoService;
using tools::relay::Faults;
using tools::relay::Relay;
namespace testpeer = platform::tls::testpeer;
using namespace std::chrono_literals;

// A relay and a client with only the proxies of `s.proxies`, whose work connections all reach
// their local services.
std::unique_ptr<Tunnel> ProxyTunnel(ClientSettings s, base::Clock* clock = nullptr) {
  s.proxy = false;
  return std::make_unique<Tunnel>(s, TunnelOptions{.clock = clock, .local_services = true});
}

// A [[proxies]] table of `type` named `name` for the local port, with more `lines`.
std::string ProxyTable(const std::string& name, const std::string& type, int port,
                       const std::string& lines = "") {
  return "\n[[proxies]]\nname = \"" + name + "\"\ntype = \"" + type +
         "\"\nlocalPort = " + std::to_string(port) + "\n" + lines;
}

// The bytes of a xorshift sequence: a lost, doubled or misplaced chunk shows.
struct Pattern {
  uint64_t state;
  void Fill(std::span<uint8_t> out) {
    for (uint8_t& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state >> 32);
    }
  }
};

// Writes `total` bytes of pattern `seed` to `addr` while reading them back; empty when every
// byte came back in order, else what went wrong.
std::string RoundTrip(const std::string& addr, size_t total, uint64_t seed) {
  base::ConnResult c = base::DialTCP(addr, base::DialOptions{.timeout = 10s});
  if (c.err) return c.err.Text();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + 300s);  // a watchdog, not a time limit of the test
  std::atomic<bool> write_failed{false};
  base::Task writer = base::Go([&] {
    Pattern p{seed};
    std::vector<uint8_t> chunk(64 << 10);
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      p.Fill(chunk);
      if (base::WriteAll(*c.conn, chunk).err) {
        write_failed = true;
        return;
      }
    }
  });
  Pattern want{seed};
  std::vector<uint8_t> got(64 << 10), expected(64 << 10);
  std::string result;
  for (size_t read = 0; read < total && result.empty(); read += got.size()) {
    if (base::Error err = base::ReadFull(*c.conn, got).err) {
      result = "read at " + std::to_string(read) + ": " + err.Text();
      break;
    }
    want.Fill(expected);
    if (got != expected) result = "wrong bytes in the chunk at " + std::to_string(read);
  }
  (void)c.conn->Close();  // nothing to do if closing fails
  writer.Join();
  if (result.empty() && write_failed) result = "write failed";
  return result;
}

TEST(TCPProxy, ParallelConnectionsCarry64MiBEachWayIntact) {
  EchoService echo;
  ClientSettings s;
  s.proxies = ProxyTable("bulk", "tcp", echo.port());
  auto t = ProxyTunnel(s);
  ASSERT_TRUE(t->StartUntil("[bulk] start proxy success"));
  Relay& relay = t->relay();
  const std::string addr = relay.PublicAddr("bulk");

  constexpr int kConns = 16;
  constexpr size_t kEach = (64 << 20) / kConns;
  std::vector<std::string> results(kConns);
  std::vector<base::Task> tasks;
  for (int i = 0; i < kConns; ++i) {
    tasks.push_back(base::Go([&, i] { results[i] = RoundTrip(addr, kEach, 0x9e3779b9 + i); }));
  }
  for (auto& t : tasks) t.Join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(results[i], "") << "connection " << i;
  EXPECT_EQ(echo.accepted, kConns);
  EXPECT_EQ(relay.GetCounters().work_conns, kConns);
}

struct UDPCase {
  std::string wire, codec;
  bool wrapped = false;  // with encryption and compression
};

class UDPProxy : public testing::TestWithParam<UDPCase> {
 protected:
  // A client with one udp proxy "dns" to `echo`, in this case's wire form and layers.
  ClientSettings Settings(const UDPEchoService& echo) const {
    ClientSettings s;
    s.wire = GetParam().wire;
    s.udp_codec = GetParam().codec;
    s.proxies = ProxyTable("dns", "udp", echo.port(),
                           GetParam().wrapped
                               ? "transport.useEncryption = true\ntransport.useCompression = true\n"
                               : "");
    return s;
  }
};

// Four public senders share one proxy: each gets only its own replies, and the local service
// sees one socket per sender.
TEST_P(UDPProxy, RepliesReachTheirOwnSender) {
  UDPEchoService echo;
  auto t = ProxyTunnel(Settings(echo));
  ASSERT_TRUE(t->StartUntil("[dns] start proxy success"));
  Relay& relay = t->relay();
  ASSERT_TRUE(relay.WaitPublicAddr("dns"));

  constexpr int kSources = 4;
  std::vector<base::UDPConnPtr> sockets;
  for (int i = 0; i < kSources; ++i) {
    base::UDPConnResult sock = base::DialUDP(relay.PublicAddr("dns"));
    ASSERT_FALSE(sock.err);
    sockets.push_back(sock.conn);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kSources; ++i) {
      const std::string own = "source " + std::to_string(i) + " ";
      const std::string text = own + "datagram " + std::to_string(round);
      std::string got;
      // Datagrams before the work connection is in place are dropped: send until answered.
      for (int tries = 0; tries < 100 && got != text; ++tries) {
        (void)sockets[i]->Write(base::AsBytes(text));  // the reader checks what arrives
        // fails only when closed or without deadlines
        (void)sockets[i]->SetReadDeadline(base::Now() + 200ms);
        uint8_t buf[2048];
        base::IoResult r = sockets[i]->Read(buf);
        if (r.err) continue;
        got.assign(reinterpret_cast<char*>(buf), r.n);
        // A late reply to an earlier send of this source is fine; another source's is not.
        ASSERT_EQ(got.substr(0, own.size()), own) << "a reply reached the wrong sender";
      }
      EXPECT_EQ(got, text);
    }
  }
  std::set<std::string> senders;
  for (const base::UDPAddr& a : echo.senders()) senders.insert(a.String());
  EXPECT_EQ(senders.size(), static_cast<size_t>(kSources));
  for (auto& sock : sockets) (void)sock->Close();  // nothing to do if closing fails
}

// An empty datagram arrives empty after one with a payload, both ways: its packet leaves the
// payload out, and nothing of the packet before it stays with it.
TEST_P(UDPProxy, AnEmptyDatagramStaysEmpty) {
  UDPEchoService echo;
  auto t = ProxyTunnel(Settings(echo));
  ASSERT_TRUE(t->StartUntil("[dns] start proxy success"));
  base::UDPConnResult sock = base::DialUDP(t->relay().PublicAddr("dns"));
  ASSERT_FALSE(sock.err);
  // Each is sent until its echo comes (datagrams before the work connection may be dropped, and
  // a late echo of an earlier send is passed over); false when it never does.
  auto echoed = [&](std::string_view text) {
    for (int tries = 0; tries < 100; ++tries) {
      (void)sock.conn->Write(base::AsBytes(text));  // the reader checks what arrives
      // fails only when closed or without deadlines
      (void)sock.conn->SetReadDeadline(base::Now() + 200ms);
      uint8_t buf[2048];
      for (base::IoResult r; !(r = sock.conn->Read(buf)).err;) {
        if (std::string_view(reinterpret_cast<char*>(buf), r.n) == text) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(echoed("a payload"));
  EXPECT_TRUE(echoed(""));
  EXPECT_TRUE(echoed("another"));
  (void)sock.conn->Close();  // nothing to do if closing fails
}

INSTANTIATE_TEST_SUITE_P(All, UDPProxy,
                         testing::Values(UDPCase{"v1", ""}, UDPCase{"v2", "binary-v1"},
                                         UDPCase{"v2", "binary-v1", true}),
                         [](const auto& info) {
                           return info.param.wire +
                                  (info.param.codec.empty() ? "_json" : "_binary") +
                                  (info.param.wrapped ? "_wrapped" : "");
                         });

// Reads from `conn` until it ends; true when it ended cleanly with nothing read.
bool EndsWithNothing(const base::ConnPtr& conn) {
  // fails only when closed or without deadlines
  (void)conn->SetReadDeadline(base::Now() + kWatchdog);
  uint8_t buf[256];
  base::IoResult r = conn->Read(buf);
  return r.n == 0 && base::Is(r.err, base::kEOF);
}

// Visitors' streams reach an sudp proxy as work connections, each with its own packets; the
// proxy's withdrawal closes every one of them while the session stays up.
TEST(SUDPProxy, WorkConnectionsCarryPacketsAndAllCloseWithTheProxy) {
  UDPEchoService echo;
  ClientSettings s;
  s.proxies = ProxyTable("db", "sudp", echo.port(), "secretKey = \"sk\"\n");
  auto t = ProxyTunnel(s);
  ASSERT_TRUE(t->StartUntil("[db] start proxy success"));
  Relay& relay = t->relay();

  constexpr int kVisitors = 3;
  std::vector<base::ConnPtr> conns;
  for (int i = 0; i < kVisitors; ++i) {
    base::ConnPtr conn = relay.OpenWorkConn("db");
    ASSERT_NE(conn, nullptr);
    // fails only when closed or without deadlines
    (void)conn->SetDeadline(base::Now() + kWatchdog);
    msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(conn, "v1", "");
    ASSERT_FALSE(rw.err);
    msg::UDPPacket out;
    const std::string text = "visitor " + std::to_string(i);
    out.Content.assign(text.begin(), text.end());
    out.RemoteAddr = msg::UDPAddr(
        base::IPPort{base::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(40000 + i), ""});
    ASSERT_FALSE(rw.rw->WriteMsg(out));
    msg::UDPPacket back;
    ASSERT_FALSE(rw.rw->ReadMsgInto(back));
    EXPECT_EQ(std::string(back.Content.begin(), back.Content.end()), text);
    ASSERT_TRUE(back.RemoteAddr);
    EXPECT_EQ(back.RemoteAddr->String(), out.RemoteAddr->String());
    conns.push_back(conn);
  }

  ASSERT_FALSE(t->client().service().UpdateAllConfigurer({}, {}));
  ASSERT_TRUE(relay.WaitReceived("CloseProxy", 1));
  for (int i = 0; i < kVisitors; ++i) EXPECT_TRUE(EndsWithNothing(conns[i])) << "visitor " << i;
  EXPECT_EQ(relay.LiveSessions(), 1);
}

struct WrapCase {
  std::string name;
  bool encryption, compression;
};

class WrappedWorkConns : public testing::TestWithParam<WrapCase> {};

// The relay unwraps the work connection with its own code (the token's key, the Snappy
// framing): the echo comes back whole only when both sides agree, and the bytes the client sent
// show the wrapping.
TEST_P(WrappedWorkConns, RelayUnwrapsWhatTheClientWrapped) {
  const WrapCase& c = GetParam();
  EchoService echo;
  ClientSettings s;
  s.proxies =
      ProxyTable("web", "tcp", echo.port(),
                 std::string("transport.useEncryption = ") + (c.encryption ? "true" : "false") +
                     "\ntransport.useCompression = " + (c.compression ? "true" : "false") + "\n");
  auto t = ProxyTunnel(s);
  ASSERT_TRUE(t->StartUntil("[web] start proxy success"));
  Relay& relay = t->relay();

  const std::string marker = "a plain marker, easy to find and to compress; ";
  std::string payload;
  while (payload.size() < (256 << 10)) payload += marker;
  ASSERT_EQ(EchoThrough(relay.PublicAddr("web"), payload), payload);

  std::vector<tools::relay::WorkInfo> works = relay.WorkConns();
  ASSERT_EQ(works.size(), 1u);
  const std::vector<uint8_t>& wire = works[0].captured;
  size_t markers = 0;
  for (auto it = wire.begin();
       (it = std::search(it, wire.end(), marker.begin(), marker.end())) != wire.end(); ++it) {
    ++markers;
  }
  if (c.encryption) {
    EXPECT_EQ(markers, 0u) << "plain text on an encrypted work connection";
  } else if (c.compression) {
    EXPECT_LE(markers, 1u) << "repeats of the text survived compression";
  } else {
    EXPECT_EQ(markers, payload.size() / marker.size());
  }
  if (c.compression) {
    EXPECT_LT(wire.size(), payload.size() / 4);
  } else {
    EXPECT_GE(wire.size(), payload.size());
  }
}

INSTANTIATE_TEST_SUITE_P(All, WrappedWorkConns,
                         testing::Values(WrapCase{"plain", false, false},
                                         WrapCase{"encryption", true, false},
                                         WrapCase{"compression", false, true},
                                         WrapCase{"both", true, true}),
                         [](const auto& info) { return info.param.name; });

// A local service that counts the bytes it receives.
class Sink {
 public:
  Sink() {
    listener_ = base::ListenTCP("127.0.0.1:0").listener;
    task_ = base::Go([this] {
      base::ConnResult c = listener_->Accept();
      if (c.err) return;
      {
        base::MutexLock lock(mu_);
        conn_ = c.conn;
      }
      uint8_t buf[16384];
      for (;;) {
        base::IoResult r = c.conn->Read(buf);
        bytes_ += static_cast<int64_t>(r.n);
        if (r.err) return;
      }
    });
  }
  ~Sink() {
    (void)listener_->Close();  // nothing to do if closing fails
    {
      base::MutexLock lock(mu_);
      if (conn_) (void)conn_->Close();  // nothing to do if closing fails
    }
    task_.Join();
  }
  int port() const { return listener_->Addr().Endpoint()->port; }
  int64_t bytes() const { return bytes_; }

 private:
  base::ListenerPtr listener_;
  base::Task task_;
  base::Mutex mu_;
  base::ConnPtr conn_ GUARDED_BY(mu_);
  std::atomic<int64_t> bytes_{0};
};

// With 4 KB per second in mode "client", the full bucket lets the first 4096 bytes in at once
// and each fake second 4096 more; never more than that.
TEST(BandwidthLimit, ClientModeAdmitsTheRatePerSecondOnTheFakeClock) {
  base::FakeClock clock;
  Sink sink;
  ClientSettings s;
  s.proxies = ProxyTable("slow", "tcp", sink.port(),
                         "transport.bandwidthLimit = \"4KB\"\n"
                         "transport.bandwidthLimitMode = \"client\"\n");
  auto t = ProxyTunnel(s, &clock);
  ASSERT_TRUE(t->StartUntil("[slow] start proxy success"));
  Relay& relay = t->relay();

  constexpr int64_t kRate = 4096;
  constexpr int64_t kTotal = 5 * kRate;
  base::ConnResult c = base::DialTCP(relay.PublicAddr("slow"));
  ASSERT_FALSE(c.err);
  ASSERT_FALSE(base::WriteAll(*c.conn, std::vector<uint8_t>(kTotal, 'x')).err);
  int seconds = 0;
  for (;;) {
    // Until the limiter waits for tokens beside the status loop's timer, or all is in.
    ASSERT_TRUE(WaitUntil([&] { return sink.bytes() == kTotal || clock.PendingTimers() >= 2; },
                          base::Sprintf("the limiter to wait, after %d fake seconds", seconds)));
    EXPECT_LE(sink.bytes(), kRate * (seconds + 1)) << "after " << seconds << " s";
    if (sink.bytes() == kTotal) break;
    ASSERT_LT(seconds, 30);
    clock.Advance(1s);
    ++seconds;
  }
  EXPECT_GE(seconds, kTotal / kRate - 1);
  (void)c.conn->Close();  // nothing to do if closing fails
}

// Sends a GET on `conn` and gives the body of the answer, or the error's text.
std::string Get(const base::ConnPtr& conn) {
  (void)conn->SetDeadline(base::Now() + kWatchdog);  // fails only when closed or without deadlines
  base::Error err =
      base::WriteAll(*conn, base::AsBytes(std::string_view(
                                "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")))
          .err;
  if (err) return err.Text();
  std::string answer;
  uint8_t buf[1024];
  for (;;) {
    base::IoResult r = conn->Read(buf);
    answer.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  (void)conn->Close();  // nothing to do if closing fails
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? answer : answer.substr(body + 4);
}

std::string GetPublic(const std::string& addr) {
  base::ConnResult c = base::DialTCP(addr);
  return c.err ? c.err.Text() : Get(c.conn);
}

// A PROXY protocol header for each public connection, read by haproxy: it answers with the
// source and destination the header gave it.
class ProxyProtocol : public testing::TestWithParam<std::string> {};

TEST_P(ProxyProtocol, HeaderReadByHAProxyNamesThePublicEnds) {
  const std::string haproxy = testpeer::FindProgram("haproxy");
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/packages-test.txt)";
  testpeer::TempDir dir;
  testpeer::ReservedPort reserved;  // haproxy's until it ends
  const int port = reserved.port();
  const std::string cfg =
      dir.Write("haproxy.cfg",
                "defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n"
                "  timeout server 30s\n"
                "frontend fe\n  bind 127.0.0.1:" +
                    std::to_string(port) +
                    " accept-proxy\n"
                    "  http-request return status 200 content-type text/plain lf-string "
                    "\"%[src]:%[src_port] %[dst]:%[dst_port]\"\n");
  testpeer::Process peer({haproxy, "-db", "-f", cfg}, dir.path() + "/haproxy.log");
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(testpeer::WaitForTCP(port)) << peer.Log();

  ClientSettings s;
  s.proxies =
      ProxyTable("web", "tcp", port, "transport.proxyProtocolVersion = \"" + GetParam() + "\"\n");
  auto t = ProxyTunnel(s);
  ASSERT_TRUE(t->StartUntil("[web] start proxy success"));
  Relay& relay = t->relay();

  base::ConnResult c = base::DialTCP(relay.PublicAddr("web"));
  ASSERT_FALSE(c.err);
  const std::string want = c.conn->LocalAddr().String() + " " + c.conn->RemoteAddr().String();
  EXPECT_EQ(Get(c.conn), want) << peer.Log();
}

INSTANTIATE_TEST_SUITE_P(All, ProxyProtocol, testing::Values("v1", "v2"));

// A local HTTP service that answers "ok" to every request; it can stop and start again on its
// port, which stays its own meanwhile.
class LocalHTTP {
 public:
  LocalHTTP() { Start(reserved_.port()); }
  ~LocalHTTP() { Stop(); }

  void Start(int port) {
    base::ListenResult l = base::ListenTCP("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(l.err) << l.err.Text();
    listener_ = l.listener;
    task_ = base::Go([l = listener_] {
      for (;;) {
        base::ConnResult c = l->Accept();
        if (c.err) return;
        // fails only when closed or without deadlines
        (void)c.conn->SetDeadline(base::Now() + 10s);
        if (!testpeer::ReadRequestHead(*c.conn).empty()) {
          // the reader checks what arrives
          (void)base::WriteAll(
              *c.conn, base::AsBytes(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                      "Connection: close\r\n\r\nok")));
        }
        (void)c.conn->Close();  // nothing to do if closing fails
      }
    });
  }
  void Stop() {
    if (!listener_) return;
    (void)listener_->Close();  // nothing to do if closing fails
    task_.Join();
    listener_ = nullptr;
  }
  int port() const { return reserved_.port(); }

 private:
  testpeer::ReservedPort reserved_;
  base::ListenerPtr listener_;
  base::Task task_;
};

// The local service stops: the proxy is withdrawn (CloseProxy) and its work connections are
// refused; it starts again: the proxy registers again (NewProxy) and carries connections.
class HealthCheck : public testing::TestWithParam<std::string> {};

TEST_P(HealthCheck, WithdrawsTheProxyWhileTheServiceIsDownAndRestoresIt) {
  base::FakeClock clock;
  LocalHTTP service;
  ClientSettings s;
  std::string check =
      "healthCheck.type = \"" + GetParam() + "\"\nhealthCheck.intervalSeconds = 10\n";
  if (GetParam() == "http") check += "healthCheck.path = \"/health\"\n";
  s.proxies = ProxyTable("web", "tcp", service.port(), check);
  auto t = ProxyTunnel(s, &clock);
  ASSERT_TRUE(t->Start());
  Relay& relay = t->relay();
  const auto started = [&](size_t n) {
    return [&, n] { return CountLog(t->log(), "[web] start proxy success") >= n; };
  };
  ASSERT_TRUE(StepUntil(clock, started(1), 500ms, 60s));
  EXPECT_EQ(GetPublic(relay.PublicAddr("web")), "ok");
  EXPECT_EQ(Get(relay.OpenWorkConn("web")), "ok");

  service.Stop();
  ASSERT_TRUE(StepUntil(
      clock, [&] { return !relay.ReceivedOf<msg::CloseProxy>().empty(); }, 1s, 60s));
  EXPECT_EQ(relay.ReceivedOf<msg::CloseProxy>().at(0).ProxyName, "web");
  EXPECT_TRUE(WaitLog(t->log(), "[web] health check failed"));
  const size_t works = relay.WorkConns().size();
  EXPECT_TRUE(EndsWithNothing(relay.OpenWorkConn("web"))) << "a work connection while down";
  EXPECT_EQ(relay.WorkConns().size(), works + 1) << "the relay answered it with StartWorkConn";

  service.Start(service.port());
  ASSERT_TRUE(StepUntil(clock, started(2), 1s, 60s));
  EXPECT_EQ(relay.ReceivedOf<msg::NewProxy>().size(), 2u);
  EXPECT_EQ(GetPublic(relay.PublicAddr("web")), "ok");
}

INSTANTIATE_TEST_SUITE_P(All, HealthCheck, testing::Values("tcp", "http"));

// A relay that answers a registration twice: the late answer finds the proxy running, which is
// no start error, and the proxy goes on.
TEST(Registration, SecondAnswerToARunningProxyIsNoStartError) {
  Faults f;
  f.new_proxy = Faults::ProxyAnswer::kTwice;
  Tunnel t({}, {.faults = f});
  ASSERT_TRUE(t.StartUntil());
  ASSERT_TRUE(WaitLog(t.log(), "[web] status not wait start, ignore start message"));
  EXPECT_EQ(CountLog(t.log(), "start error"), 0u);
  EXPECT_EQ(EchoThrough(t.relay().PublicAddr("web"), "still running"), "still running");
}

}  // namespace
}  // namespace qev::e2e
