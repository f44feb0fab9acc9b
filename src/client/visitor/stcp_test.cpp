// The base visitor's announcement and the stcp visitor against a scripted relay: round trips
// under every layer combination, refusals and failures that end only the user connection, and
// what `Close` ends and what it leaves running.
#include "client/visitor/stcp.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "client/visitor/testutil.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/util/util.h"

namespace qev::client::visitor {
namespace {

using namespace std::chrono_literals;
using testutil::FakeHelper;

class STCPTest : public testing::Test {
 protected:
  STCPTest() {
    auto xl = util::xlog::New();
    xl->AppendPrefix("run-1");
    // As the tunnel client does, an owner takes the joined connections.
    ctx_ = base::WithTaskOwner(util::xlog::NewContext(base::Background(), xl), owner_);
    common_->User = "bob";
    (void)common_->Complete();  // never fails
  }
  ~STCPTest() override {
    for (auto& v : made_) {
      v->Close();
      v->Wait();
    }
    made_.clear();
    owner_->Close();
    helper_.reset();
    EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore_)) << "a task outlives the test";
  }

  VisitorPtr Make(const std::shared_ptr<config::v1::VisitorConfigurer>& record) {
    NewVisitorResult r = NewVisitor(ctx_, record, common_, helper_);
    EXPECT_FALSE(r.err);
    if (r.visitor) made_.push_back(r.visitor);
    return r.visitor;
  }

  const size_t tasksBefore_ = base::LiveTaskCount();
  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  const base::TaskOwnerPtr owner_ = std::make_shared<base::TaskOwner>();
  base::Context ctx_;
  std::shared_ptr<config::v1::ClientCommonConfig> common_ =
      std::make_shared<config::v1::ClientCommonConfig>();
  std::shared_ptr<FakeHelper> helper_ = std::make_shared<FakeHelper>();
  std::vector<VisitorPtr> made_;
};

TEST_F(STCPTest, AnnouncesTheProxyWithASignKeyOfTheSecret) {
  struct Case {
    std::string serverUser, user, want;
  };
  for (const Case& c :
       {Case{"alice", "bob", "alice.db"}, Case{"", "bob", "bob.db"}, Case{"", "", "db"}}) {
    auto record = testutil::Record("v", "stcp", -1);
    record->GetBaseConfig()->ServerUser = c.serverUser;
    record->GetBaseConfig()->ServerName = "db";
    auto common = std::make_shared<config::v1::ClientCommonConfig>(*common_);
    common->User = c.user;
    auto base = std::make_shared<BaseVisitor>(ctx_, common, helper_);
    helper_->SetScript(testutil::Refuse("no"));
    const int64_t before = base::UnixNano(base::Now()) / 1000000000;
    EXPECT_EQ(base->dialRawVisitorConn(*record->GetBaseConfig()).err.Text(),
              "start new visitor connection error: no");
    std::optional<msg::NewVisitorConn> m = helper_->announced.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ProxyName, c.want);
    EXPECT_EQ(m->RunID, "run-1");
    EXPECT_GE(m->Timestamp, before);
    EXPECT_LE(m->Timestamp, before + 5);
    EXPECT_EQ(m->SignKey, util::GetAuthKey("s3cret", m->Timestamp));
  }
}

struct Layers {
  bool enc, comp;
};

class STCPLayers : public STCPTest, public testing::WithParamInterface<Layers> {};

// A local user and a handed-over connection both reach the proxy, under the announced layers.
TEST_P(STCPLayers, LocalAndHandedConnectionsRoundTrip) {
  helper_->SetScript(testutil::EchoBytes("s3cret"));
  const std::string host = testutil::UniqueLoopbackHost();
  const int port = testutil::NextPort();
  auto record = testutil::Record("v", "stcp", port, host);
  record->GetBaseConfig()->Transport.UseEncryption = GetParam().enc;
  record->GetBaseConfig()->Transport.UseCompression = GetParam().comp;
  VisitorPtr v = Make(record);
  ASSERT_FALSE(v->Run());

  base::ConnResult local = base::DialTCP(base::JoinHostPort(host, std::to_string(port)));
  ASSERT_FALSE(local.err);
  EXPECT_EQ(testutil::Echo(local.conn, "from a local user"), "from a local user");
  auto [user, handed] = base::NewPipe();
  ASSERT_FALSE(v->AcceptConn(handed));
  EXPECT_EQ(testutil::Echo(user, "handed over"), "handed over");

  for (int i = 0; i < 2; ++i) {
    std::optional<msg::NewVisitorConn> m = helper_->announced.Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->UseEncryption, GetParam().enc);
    EXPECT_EQ(m->UseCompression, GetParam().comp);
  }
  (void)local.conn->Close();  // nothing to do if closing fails
  (void)user->Close();        // nothing to do if closing fails
}

INSTANTIATE_TEST_SUITE_P(All, STCPLayers,
                         testing::Values(Layers{false, false}, Layers{true, false},
                                         Layers{false, true}, Layers{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.enc ? "Enc" : "Plain") +
                                  (info.param.comp ? "Comp" : "");
                         });

// A refusal, a failed connect and a relay that goes away mid-announcement each end only that
// user connection at once; the visitor keeps serving the next one.
TEST_F(STCPTest, FailuresEndOnlyTheirUserConnection) {
  VisitorPtr v = Make(testutil::Record("v", "stcp", -1));
  ASSERT_FALSE(v->Run());

  helper_->SetScript(testutil::Refuse("no such proxy"));
  auto [user, handed] = base::NewPipe();
  ASSERT_FALSE(v->AcceptConn(handed));
  uint8_t b;
  (void)user->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  EXPECT_EQ(user->Read(std::span(&b, 1)).err, base::kEOF);
  EXPECT_TRUE(
      testutil::WaitLog(log_.out(),
                        "[run-1] [v] dialRawVisitorConn error: start new visitor connection error: "
                        "no such proxy"));

  // The connection of the virtual-network plugin learns the error.
  helper_->FailConnects(1, base::kErrConnRefused);
  base::Chan<std::string> why(1);
  auto [user2, handed2] = base::NewPipe();
  auto notifying = util::net::WrapCloseNotifyConn(
      handed2, [why](base::Error err) mutable { why.Send(err ? err.Text() : "no error"); });
  ASSERT_FALSE(v->AcceptConn(notifying));
  EXPECT_EQ(why.Recv(), "connect to server error: connection refused");

  helper_->SetScript(testutil::EchoBytes("s3cret"));
  auto [user3, handed3] = base::NewPipe();
  ASSERT_FALSE(v->AcceptConn(handed3));
  EXPECT_EQ(testutil::Echo(user3, "still served"), "still served");
  (void)user3->Close();  // nothing to do if closing fails
}

// Close ends both accept loops and a stream still waiting for its answer, and refuses new
// connections; Wait returns once the task of every user connection not yet joined has ended and
// let go of the visitor. A joined connection runs on until the owner's end closes it.
TEST_F(STCPTest, CloseEndsListenersAndAnnouncementsButNotJoins) {
  const size_t tasksBefore = base::LiveTaskCount();
  const std::string host = testutil::UniqueLoopbackHost();
  const int port = testutil::NextPort();
  VisitorPtr v = Make(testutil::Record("v", "stcp", port, host));
  ASSERT_FALSE(v->Run());

  helper_->SetScript(testutil::EchoBytes("s3cret"));
  auto [joined, handed] = base::NewPipe();
  ASSERT_FALSE(v->AcceptConn(handed));
  ASSERT_EQ(testutil::Echo(joined, "before"), "before");

  helper_->SetScript(testutil::Silent());
  auto [waiting, handed2] = base::NewPipe();
  ASSERT_FALSE(v->AcceptConn(handed2));
  ASSERT_TRUE(helper_->announced.Recv());
  ASSERT_TRUE(helper_->announced.Recv());

  std::weak_ptr<Visitor> weak = v;
  v->Close();
  v->Close();
  v->Wait();
  auto [late, handed3] = base::NewPipe();
  EXPECT_EQ(v->AcceptConn(handed3).Text(), "put conn error: listener is closed");
  made_.clear();
  v.reset();
  EXPECT_TRUE(weak.expired()) << "a task still holds the visitor after Wait";

  EXPECT_TRUE(testutil::WaitLog(log_.out(), "[v] stcp local listener closed"));
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "[v] stcp internal listener closed"));
  uint8_t b;
  (void)waiting->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  EXPECT_EQ(waiting->Read(std::span(&b, 1)).err, base::kEOF);
  // Ended by Close, not by the answer's deadline.
  EXPECT_TRUE(testutil::WaitLog(
      log_.out(), "[v] dialRawVisitorConn error: read newVisitorConnRespMsg error: "));
  EXPECT_EQ(testutil::CountLog(log_.out(), "i/o timeout"), 0u);
  EXPECT_TRUE(base::DialTCP(base::JoinHostPort(host, std::to_string(port))).err);

  EXPECT_EQ(testutil::Echo(joined, "after Close"), "after Close");
  owner_->Close();
  (void)joined->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  EXPECT_EQ(joined->Read(std::span(&b, 1)).err, base::kEOF);
  EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore));
}

}  // namespace
}  // namespace qev::client::visitor
