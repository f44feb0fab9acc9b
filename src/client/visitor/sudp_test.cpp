// The sudp visitor against a scripted relay: one stream shared by the local users, opened by the
// first datagram; what a failed open, a wrong codec and a silent relay cost; handed connections;
// Close.
#include "client/visitor/sudp.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "client/visitor/testutil.h"
#include "pkg/util/log/logtest.h"

namespace qev::client::visitor {
namespace {

using namespace std::chrono_literals;
using testutil::FakeHelper;

// A local UDP user of the visitor at `addr`.
class LocalUser {
 public:
  explicit LocalUser(std::string addr) : addr_(std::move(addr)) {
    socket_ = base::ListenUDP("127.0.0.1:0").conn;
  }
  ~LocalUser() { (void)socket_->Close(); }  // nothing to do if closing fails

  void Send(std::string_view text) {
    base::ResolveAddrResult to = base::ResolveUDPAddr(addr_);
    (void)socket_->WriteTo(base::AsBytes(text), to.addr);  // the reader checks what arrives
  }
  // The next datagram, or "" after `limit`.
  std::string Receive(base::Duration limit = 20s) {
    // fails only when closed or without deadlines
    (void)socket_->SetReadDeadline(base::Now() + limit);
    uint8_t buf[2048];
    base::UDPConn::ReadFromResult r = socket_->ReadFrom(buf);
    return r.err ? "" : std::string(base::AsString(std::span(buf, r.n)));
  }
  // Sends `text` until an answer comes (the first datagrams may meet no stream yet).
  std::string Ask(std::string_view text) {
    for (int i = 0; i < 50; ++i) {
      Send(text);
      if (std::string got = Receive(200ms); !got.empty()) return got;
    }
    return "";
  }

 private:
  std::string addr_;
  base::UDPConnPtr socket_;
};

class SUDPTest : public testing::Test {
 protected:
  SUDPTest() {
    auto xl = util::xlog::New();
    xl->AppendPrefix("run-1");
    ctx_ = util::xlog::NewContext(base::Background(), xl);
    (void)common_->Complete();  // never fails
  }
  ~SUDPTest() override {
    if (v_) {
      v_->Close();
      v_->Wait();
    }
    v_.reset();
    helper_.reset();
    SUDPTestHooks::SetReadTimeout(kSUDPReadTimeout);
    EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore_)) << "a task outlives the test";
  }

  // Runs an sudp visitor on a port the system picks (a port named beforehand can be taken by
  // another process: under Wine a UDP socket bound to one loopback address holds the port on
  // every address) and reads the address it is bound to.
  void Start(bool enc = false, bool comp = false) {
    const std::string host = "127.0.0.1";
    configured_ = base::JoinHostPort(host, "0");
    auto record = testutil::Record("u", "sudp", 0, host);
    record->GetBaseConfig()->Transport.UseEncryption = enc;
    record->GetBaseConfig()->Transport.UseCompression = comp;
    NewVisitorResult r = NewVisitor(ctx_, record, common_, helper_);
    ASSERT_FALSE(r.err);
    v_ = r.visitor;
    base::Error err = v_->Run();
    ASSERT_FALSE(err) << err.Text();
    addr_ = SUDPTestHooks::BoundAddr(*v_);
    ASSERT_NE(addr_, "");
  }

  const size_t tasksBefore_ = base::LiveTaskCount();
  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  base::Context ctx_;
  std::shared_ptr<config::v1::ClientCommonConfig> common_ =
      std::make_shared<config::v1::ClientCommonConfig>();
  std::shared_ptr<FakeHelper> helper_ = std::make_shared<FakeHelper>();
  VisitorPtr v_;
  std::string configured_;  // the address in the visitor's configuration
  std::string addr_;        // the address its socket is bound to
};

// No stream exists before the first datagram, which is the first packet of the one stream that
// two users then share; each hears only its own replies.
TEST_F(SUDPTest, TheFirstDatagramOpensOneStreamSharedByEveryUser) {
  helper_->SetScript(testutil::EchoPackets("s3cret"));
  ASSERT_NO_FATAL_FAILURE(Start(true, true));
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "[u] sudp start to work, listen on " + configured_));
  EXPECT_EQ(helper_->connects, 0);

  LocalUser a(addr_), b(addr_);
  a.Send("a1");
  EXPECT_EQ(a.Receive(), "echo:a1");
  b.Send("b1");
  EXPECT_EQ(b.Receive(), "echo:b1");
  a.Send("a2");
  EXPECT_EQ(a.Receive(), "echo:a2");
  EXPECT_EQ(b.Receive(300ms), "");
  EXPECT_EQ(helper_->connects, 1);
  std::optional<msg::NewVisitorConn> m = helper_->announced.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->UseEncryption && m->UseCompression);
}

// A failed open costs the datagram that asked for it; the next datagram opens the stream.
TEST_F(SUDPTest, AFailedOpenCostsOneDatagram) {
  helper_->SetScript(testutil::EchoPackets("s3cret"));
  helper_->FailConnects(1, base::kErrConnRefused);
  ASSERT_NO_FATAL_FAILURE(Start());
  LocalUser a(addr_);
  a.Send("lost");
  EXPECT_TRUE(testutil::WaitLog(log_.out(),
                                "[u] newVisitorConn to qevs error: connect to server error: "
                                "connection refused, try to reconnect"));
  a.Send("kept");
  EXPECT_EQ(a.Receive(), "echo:kept");
  EXPECT_EQ(helper_->connects, 2);
}

// A codec the wire cannot carry fails the worker; each datagram tries again.
TEST_F(SUDPTest, ACodecWithoutWireV2FailsEachWorker) {
  helper_ = std::make_shared<FakeHelper>("v1", "binary-v1");
  helper_->SetScript(testutil::EchoPackets("s3cret"));
  ASSERT_NO_FATAL_FAILURE(Start());
  LocalUser a(addr_);
  a.Send("one");
  EXPECT_TRUE(testutil::WaitLog(log_.out(),
                                "create SUDP packet read writer: UDP packet codec \"binary-v1\" "
                                "requires wire protocol v2"));
  a.Send("two");
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "create SUDP packet read writer", 2));
  EXPECT_EQ(helper_->connects, 2);
}

// A relay silent past the read limit ends the stream; the next datagram opens a new one.
TEST_F(SUDPTest, SilencePastTheReadLimitEndsTheStream) {
  SUDPTestHooks::SetReadTimeout(300ms);
  helper_->SetScript([](testutil::RelayStream& s) {
    (void)s.conn->WriteMsg(msg::NewVisitorConnResp{});  // the reader checks what arrives
    uint8_t buf[256];
    while (!s.conn->Read(buf).err) {
    }
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  LocalUser a(addr_);
  a.Send("first");
  EXPECT_TRUE(
      testutil::WaitLog(log_.out(), "[u] read from workconn for user udp conn error: i/o timeout"));
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "[u] sudp worker is closed"));
  helper_->SetScript(testutil::EchoPackets("s3cret"));
  EXPECT_EQ(a.Ask("second"), "echo:second");
  EXPECT_EQ(helper_->connects, 2);
}

// Connections handed to an sudp visitor are closed; Close acts once and ends every task.
TEST_F(SUDPTest, HandedConnectionsAreClosedAndCloseEndsEverything) {
  const size_t tasksBefore = base::LiveTaskCount();
  helper_->SetScript(testutil::EchoPackets("s3cret"));
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [user, handed] = base::NewPipe();
  ASSERT_FALSE(v_->AcceptConn(handed));
  uint8_t b;
  (void)user->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  EXPECT_EQ(user->Read(std::span(&b, 1)).err, base::kEOF);

  LocalUser a(addr_);
  EXPECT_EQ(a.Ask("x"), "echo:x");
  v_->Close();
  v_->Close();
  v_->Wait();
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "[u] sudp worker is closed"));
  v_.reset();
  helper_.reset();
  EXPECT_EQ(base::LiveTaskCount(), tasksBefore) << "a task outlived Wait";
  EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore));
}

TEST_F(SUDPTest, ANegativePortDoesNotResolve) {
  NewVisitorResult r = NewVisitor(ctx_, testutil::Record("u", "sudp", -1), common_, helper_);
  ASSERT_FALSE(r.err);
  base::Error err = r.visitor->Run();
  EXPECT_EQ(err.Text().rfind("sudp ResolveUDPAddr error: ", 0), 0u) << err.Text();
  r.visitor->Close();
  r.visitor->Wait();
}

}  // namespace
}  // namespace qev::client::visitor
