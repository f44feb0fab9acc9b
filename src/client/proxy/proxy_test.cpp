#include "client/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/pipe.h"
#include "client/proxy/testutil.h"
#include "pkg/util/log/logtest.h"
#include "vantik/io/io.h"

namespace qev::client::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One work connection served by a proxy on a task of its own; the test plays the relay side on
// `peer`.
struct Served {
  base::ConnPtr conn;
  base::ConnPtr peer;
  base::Task task;

  ~Served() {
    (void)peer->Close();  // nothing to do if closing fails
    if (task.Joinable()) task.Join();
  }
};

std::unique_ptr<Served> Serve(const ProxyPtr& proxy, const msg::StartWorkConn& m) {
  auto [conn, peer] = base::NewPipe();
  auto s = std::make_unique<Served>();
  s->conn = conn;
  s->peer = peer;
  s->task = base::Go([proxy, conn = conn, m] { proxy->InWorkConn(conn, m); });
  return s;
}

std::string ReadN(base::Conn& c, size_t n) {
  std::string out(n, '\0');
  base::IoResult r = base::ReadFull(c, base::AsWritableBytes(out));
  out.resize(r.n);
  return out;
}

msg::StartWorkConn Start(std::string src, uint16_t srcPort, std::string dst, uint16_t dstPort) {
  msg::StartWorkConn m;
  m.ProxyName = "web";
  m.SrcAddr = std::move(src);
  m.SrcPort = srcPort;
  m.DstAddr = std::move(dst);
  m.DstPort = dstPort;
  return m;
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() { testutil::RegisterTestPlugins(); }

  ProxyPtr Make(const ProxyConfigurerPtr& cfg, base::Clock* clock = nullptr) {
    return NewProxy(
        base::Background(), cfg,
        SessionOptions{
            .clientCfg = testutil::CommonConfig(), .encryptionKey = "token", .clock = clock});
  }

  testutil::EchoService echo_;
};

// What the local service reads first, by the source the relay reports and the header version.
TEST_F(ProxyTest, ProxyProtocolHeaderOnlyWithAKnownSource) {
  struct Case {
    msg::StartWorkConn m;
    std::string version;
    std::string header;  // "v2" stands for a version 2 header of IPv4 TCP
  };
  const Case cases[] = {
      {Start("1.2.3.4", 1111, "5.6.7.8", 2222), "v1", "PROXY TCP4 1.2.3.4 5.6.7.8 1111 2222\r\n"},
      {Start("1.2.3.4", 1111, "", 6000), "v1", "PROXY TCP4 1.2.3.4 127.0.0.1 1111 6000\r\n"},
      {Start("1.2.3.4", 1111, "5.6.7.8", 2222), "v2", "v2"},
      {Start("1.2.3.4", 0, "5.6.7.8", 2222), "v1", ""},
      {Start("", 5, "5.6.7.8", 2222), "v2", ""},
      {Start("1.2.3.4", 1111, "5.6.7.8", 2222), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.SrcAddr + " " + std::to_string(c.m.SrcPort) + " " + c.version);
    auto cfg = testutil::Record("web", "tcp", echo_.port());
    cfg->GetBaseConfig()->Transport.ProxyProtocolVersion = c.version;
    auto s = Serve(Make(cfg), c.m);
    ASSERT_FALSE(base::WriteAll(*s->peer, base::AsBytes("hello")).err);
    if (c.header == "v2") {
      std::string got = ReadN(*s->peer, 28 + 5);
      ASSERT_EQ(got.size(), 33u);
      EXPECT_EQ(got.substr(0, 12),
                std::string(reinterpret_cast<const char*>(platform::proxyproto::kSignature), 12));
      EXPECT_EQ(got[13], 0x11);  // TCP over IPv4
      EXPECT_EQ(got.substr(28), "hello");
    } else {
      EXPECT_EQ(ReadN(*s->peer, c.header.size() + 5), c.header + "hello");
    }
  }
}

TEST_F(ProxyTest, PluginGetsTheAddressesAndTheLocalServiceIsNeverDialled) {
  auto cfg = testutil::Record("web", "tcp", echo_.port(), "test_recording");
  cfg->GetBaseConfig()->Transport.ProxyProtocolVersion = "v2";
  ProxyPtr proxy = Make(cfg);
  ASSERT_FALSE(proxy->Run());
  auto plugin = testutil::LastPlugin();
  auto s = Serve(proxy, Start("::1", 5000, "", 6000));
  auto info = msg::Next(plugin->handled);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UnderlyingConn, s->conn);
  EXPECT_EQ(info->Conn, s->conn);  // no layers configured
  ASSERT_TRUE(info->SrcAddr && info->DstAddr);
  EXPECT_EQ(info->SrcAddr->String(), "[::1]:5000");
  EXPECT_EQ(info->DstAddr->String(), "127.0.0.1:6000");
  ASSERT_TRUE(info->ProxyProtocolHeader);
  EXPECT_EQ(info->ProxyProtocolHeader->version, 2);
  s->task.Join();  // Handle has returned
  EXPECT_EQ(echo_.accepted, 0);

  // The plugin is made once: running again keeps it; Close closes it.
  ASSERT_FALSE(proxy->Run());
  EXPECT_EQ(proxy->GetPlugin(), plugin);
  proxy->Close();
  EXPECT_TRUE(plugin->closed);
  EXPECT_EQ(proxy->GetPlugin(), nullptr);
}

TEST_F(ProxyTest, CallbackThatTakesTheConnectionStopsEverythingElse) {
  auto cfg = testutil::Record("web", "tcp", echo_.port());
  cfg->GetBaseConfig()->Transport.UseEncryption = true;
  ProxyPtr proxy = Make(cfg);
  base::ConnPtr taken;
  proxy->SetInWorkConnCallback(
      [&](const config::v1::ProxyBaseConfig& base, const base::ConnPtr& c, const auto& m) {
        EXPECT_EQ(base.Name, "web");
        EXPECT_EQ(m.ProxyName, "web");
        taken = c;
        return false;
      });
  auto s = Serve(proxy, Start("", 0, "", 0));
  s->task.Join();
  EXPECT_EQ(taken, s->conn);
  EXPECT_EQ(echo_.accepted, 0);
}

// Bytes pass both ways through every combination of the proxy's layers; the relay side applies
// the same layers with the same key.
TEST_F(ProxyTest, EncryptionAndCompressionCarryTheBytes) {
  for (auto [enc, comp] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::to_string(enc) + std::to_string(comp));
    auto cfg = testutil::Record("web", "tcp", echo_.port());
    cfg->GetBaseConfig()->Transport.UseEncryption = enc;
    cfg->GetBaseConfig()->Transport.UseCompression = comp;
    auto s = Serve(Make(cfg), Start("", 0, "", 0));
    base::ConnPtr relay = s->peer;
    std::function<void()> recycle;
    if (enc) relay = vantik::io::WithEncryption(relay, "token").stream;
    if (comp) {
      auto c = vantik::io::WithCompressionFromPool(relay);
      relay = c.stream;
      recycle = c.recycle;
    }
    std::string payload(100000, 'a');
    for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>(i);
    // the reader checks what arrives
    base::Task writer = base::Go([&] { (void)base::WriteAll(*relay, base::AsBytes(payload)); });
    EXPECT_EQ(ReadN(*relay, payload.size()), payload);
    writer.Join();
    (void)relay->Close();  // nothing to do if closing fails
    s->task.Join();
    if (recycle) recycle();
  }
}

TEST_F(ProxyTest, FailedLocalDialClosesTheWorkConnection) {
  util::log::logtest::CapturedDefaultLogger captured(base::Now());
  auto l = base::ListenTCP("127.0.0.1:0");
  int port = l.listener->Addr().Endpoint()->port;
  (void)l.listener->Close();  // nothing to do if closing fails
  auto s = Serve(Make(testutil::Record("web", "tcp", port)), Start("", 0, "", 0));
  uint8_t b[1];
  EXPECT_TRUE(base::Is(s->peer->Read(b).err, base::kEOF));
  s->task.Join();
  EXPECT_THAT(captured.out().last(),
              HasSubstr(base::Sprintf("connect to local service [127.0.0.1:%d] error: dial tcp "
                                      "127.0.0.1:%d: connect: connection refused",
                                      port, port)));
}

TEST_F(ProxyTest, LimiterOnlyForAPositiveLimitInClientMode) {
  struct Case {
    std::string limit, mode;
    int64_t burst;  // 0: no limiter
  };
  const Case cases[] = {
      {"1MB", "server", 0}, {"", "client", 0}, {"0KB", "client", 0}, {"1MB", "client", 1048576}};
  for (const Case& c : cases) {
    auto cfg = testutil::Record("web", "tcp", echo_.port());
    auto& transport = cfg->GetBaseConfig()->Transport;
    ASSERT_FALSE(transport.BandwidthLimit.UnmarshalString(c.limit));
    transport.BandwidthLimitMode = c.mode;
    auto base = std::make_shared<BaseProxy>(BaseProxy::Passkey{}, base::Background(), cfg,
                                            SessionOptions{.clientCfg = testutil::CommonConfig()});
    EXPECT_EQ(base->limiter() ? base->limiter()->Burst() : 0, c.burst) << c.limit << c.mode;
  }
}

// With 1 KB per second, the two directions of all work connections draw on one bucket: an echo
// of 1024 bytes needs the full bucket to come in and a second second to go back out.
TEST_F(ProxyTest, BandwidthLimitCountsBothDirectionsTogether) {
  base::FakeClock clock;
  auto cfg = testutil::Record("web", "tcp", echo_.port());
  ASSERT_FALSE(cfg->GetBaseConfig()->Transport.BandwidthLimit.UnmarshalString("1KB"));
  auto s = Serve(Make(cfg, &clock), Start("", 0, "", 0));
  const std::string block(1024, 'x');
  base::Chan<std::string> echoed(4);
  base::Task reader = base::Go([&] {
    for (int i = 0; i < 2; ++i) echoed.Send(ReadN(*s->peer, block.size()));
  });

  ASSERT_FALSE(base::WriteAll(*s->peer, base::AsBytes(block)).err);  // the full bucket
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the way back waits for tokens
  EXPECT_FALSE(echoed.TryRecv());
  clock.Advance(1s);
  EXPECT_EQ(msg::Next(echoed), block);

  ASSERT_FALSE(base::WriteAll(*s->peer, base::AsBytes(block)).err);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the way in pays for what it read
  clock.Advance(1s);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // then the way back
  EXPECT_FALSE(echoed.TryRecv());
  clock.Advance(1s);
  EXPECT_EQ(msg::Next(echoed), block);
  reader.Join();
}

}  // namespace
}  // namespace qev::client::proxy
