// The xtcp proxy's attempt before the tunnel: the NatHoleSid in either framing, the name it
// gives the relay server, the reports it sends for each outcome and what Close ends. A scripted
// STUN server on loopback stands in for the real one; the relay's replies are scripted.
#include "client/proxy/xtcp.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/pipe.h"
#include "base/task.h"
#include "client/proxy/testutil.h"
#include "vantik/net/stun/format.h"

namespace qev::client::proxy {
namespace {

using namespace std::chrono_literals;
namespace stun = vantik::net::stun;

// Answers every Binding request with the sender's address (XOR-coded) and its own address as
// the alternate one, so that one server yields two mapped addresses.
class LoopbackSTUN {
 public:
  LoopbackSTUN() : conn_(base::ListenUDP("127.0.0.1:0").conn) {
    task_ = base::Go([this] {
      uint8_t buf[1500];
      for (;;) {
        base::UDPConn::ReadFromResult r = conn_->ReadFrom(buf);
        if (r.err) return;
        if (r.n != stun::kHeaderSize) continue;
        std::vector<uint8_t> out(buf, buf + stun::kHeaderSize);
        out[0] = 0x01, out[1] = 0x01, out[3] = 24;
        const base::IP v4 = *r.addr.ip.To4();
        const uint8_t* ip = v4.Bytes().data();
        const uint16_t port = static_cast<uint16_t>(r.addr.port ^ 0x2112);
        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        out.insert(out.end(),
                   {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)});
        for (int i = 0; i < 4; ++i) out.push_back(ip[i] ^ cookie[i]);
        const base::UDPAddr self = *conn_->LocalAddr().Endpoint();
        out.insert(out.end(), {0x80, 0x2C, 0x00, 0x08, 0x00, 0x01, uint8_t(self.port >> 8),
                               uint8_t(self.port), 127, 0, 0, 1});
        (void)conn_->WriteTo(out, r.addr);  // the reader checks what arrives
      }
    });
  }
  ~LoopbackSTUN() {
    (void)conn_->Close();  // nothing to do if closing fails
    task_.Join();
  }
  std::string Addr() const { return conn_->LocalAddr().String(); }

 private:
  base::UDPConnPtr conn_;
  base::Task task_;
};

// Answers each exchange with `reply` (nullptr: an error) and records what is sent.
class ScriptedTransporter final : public transport::MessageTransporter {
 public:
  bool Dispatch(msg::MessagePtr, std::string_view) override { return false; }
  bool DispatchWithType(msg::MessagePtr, std::string_view, std::string_view) override {
    return false;
  }
  base::Error Do(const base::Context&, msg::MessagePtr request, std::string_view, std::string_view,
                 msg::MessagePtr* out) override {
    base::MutexLock lock(mu);
    requests.push_back(request);
    if (!reply) return base::NewError("relay gone");
    *out = reply;
    return {};
  }
  base::Error Send(msg::MessagePtr m) override {
    base::MutexLock lock(mu);
    sent.push_back(m);
    return {};
  }
  base::Mutex mu;
  std::shared_ptr<msg::NatHoleResp> reply GUARDED_BY(mu);
  std::vector<msg::MessagePtr> requests, sent;
};

class XTCPProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<XTCPProxy> Make(const std::string& user, const std::string& wire = "v1") {
    auto common = testutil::CommonConfig(user);
    common->NatHoleSTUNServer = stun_.Addr();
    common->Transport.WireProtocol = wire;
    ProxyPtr p = NewProxy(base::Background(), testutil::Record("ssh", "xtcp"),
                          SessionOptions{.clientCfg = common, .msgTransporter = transporter_});
    return std::dynamic_pointer_cast<XTCPProxy>(p);
  }
  // Runs one attempt on a work connection that carries `sid`; returns when it ends.
  void Attempt(XTCPProxy& p, const std::string& wire = "v1") {
    auto [work, relay] = base::NewPipe();
    base::Task t = base::Go([&, work = work] { p.InWorkConn(work, msg::StartWorkConn{}); });
    msg::NatHoleSid sid;
    sid.Sid = "sid-1";
    ASSERT_FALSE(msg::NewReadWriter(relay, wire)->WriteMsg(sid));
    t.Join();
    (void)relay->Close();  // nothing to do if closing fails
  }
  size_t Reports(bool success) {
    base::MutexLock lock(transporter_->mu);
    size_t n = 0;
    for (auto& m : transporter_->sent) {
      if (auto* r = msg::As<msg::NatHoleReport>(m.get())) n += r->Success == success;
    }
    return n;
  }

  const size_t tasksBefore_ = base::LiveTaskCount();
  LoopbackSTUN stun_;
  std::shared_ptr<ScriptedTransporter> transporter_ = std::make_shared<ScriptedTransporter>();
};

TEST_F(XTCPProxyTest, NamesTheProxyWithTheUserAndReadsEitherFraming) {
  EXPECT_EQ(Make("team")->natHoleProxyName(), "team.ssh");
  EXPECT_EQ(Make("")->natHoleProxyName(), "ssh");
  for (std::string wire : {"v1", "v2", "other"}) {
    SCOPED_TRACE(wire);
    auto [a, b] = base::NewPipe();
    msg::NatHoleSid sent;
    sent.Sid = "sid-" + wire;
    // the reader checks what arrives
    base::Task t = base::Go([&, b = b] { (void)msg::NewReadWriter(b, wire)->WriteMsg(sent); });
    msg::NatHoleSid got;
    ASSERT_FALSE(readNatHoleSid(a, wire, &got));
    EXPECT_EQ(got.Sid, sent.Sid);
    t.Join();
  }
}

TEST_F(XTCPProxyTest, AFailedExchangeSendsNoReportAndAFailedPunchOne) {
  auto p = Make("team", "v2");
  Attempt(*p, "v2");
  ASSERT_EQ(transporter_->requests.size(), 1u);
  auto* client = msg::As<msg::NatHoleClient>(transporter_->requests[0].get());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ProxyName, "team.ssh");
  EXPECT_EQ(client->Sid, "sid-1");
  EXPECT_EQ(client->MappedAddrs.size(), 2u);
  EXPECT_EQ(Reports(false) + Reports(true), 0u);

  // Nobody answers the probes: the punching fails after the reply's read time-out.
  {
    base::MutexLock lock(transporter_->mu);
    transporter_->reply = std::make_shared<msg::NatHoleResp>();
    transporter_->reply->Sid = "sid-1";
    transporter_->reply->CandidateAddrs = {"127.0.0.1:9"};
    transporter_->reply->DetectBehavior.Role = "receiver";
    transporter_->reply->DetectBehavior.ReadTimeoutMs = 50;
  }
  Attempt(*p, "v2");
  EXPECT_EQ(Reports(false), 1u);
  EXPECT_EQ(Reports(true), 0u);
  p->Close();
  EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore_ + 1));  // the STUN server's task
}

// A work connection whose NatHoleSid never comes keeps its attempt waiting until Close.
TEST_F(XTCPProxyTest, CloseEndsAnAttemptWaitingForItsSid) {
  auto p = Make("");
  auto [work, relay] = base::NewPipe();
  base::Task t = base::Go([&, work = work] { p->InWorkConn(work, msg::StartWorkConn{}); });
  std::this_thread::yield();
  p->Close();
  t.Join();
  uint8_t b;
  EXPECT_TRUE(relay->Read({&b, 1}).err);
  EXPECT_TRUE(transporter_->requests.empty());
  // After Close, a new work connection is closed at once.
  auto [late, lateRelay] = base::NewPipe();
  p->InWorkConn(late, msg::StartWorkConn{});
  EXPECT_TRUE(lateRelay->Read({&b, 1}).err);
}

}  // namespace
}  // namespace qev::client::proxy
