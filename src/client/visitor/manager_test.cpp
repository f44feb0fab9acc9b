// The visitor manager: the records it keeps in line with UpdateAll, the retry of failed starts on
// the fake clock, connections passed between visitors, visitor plugins, and Close.
#include "client/visitor/manager.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "client/visitor/testutil.h"
#include "pkg/util/log/logtest.h"

namespace qev::client::visitor {
namespace {

using namespace std::chrono_literals;
using testutil::CountLog;
using testutil::Record;

// A visitor plugin that hands one connection to its visitor when started.
class HandingPlugin final : public plugin::visitor::Plugin {
 public:
  explicit HandingPlugin(plugin::visitor::PluginContext ctx) : ctx_(std::move(ctx)) {}
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::string Name() const override { return "test_handing"; }
  void Start() override {
    started = true;
    auto [user, handed] = base::NewPipe();
    this->user = user;
    ctx_.SendConnToVisitor(handed);
  }

  std::atomic<bool> started{false}, closed{false};
  base::ConnPtr user;  // the far end of the handed connection
  plugin::visitor::PluginContext ctx_;
};

std::shared_ptr<HandingPlugin>& LastPlugin() {
  static std::shared_ptr<HandingPlugin> last;
  return last;
}

void RegisterTestPlugin() {
  static bool done = [] {
    plugin::visitor::Register("test_handing",
                              [](const plugin::visitor::PluginContext& ctx, const auto&) {
                                LastPlugin() = std::make_shared<HandingPlugin>(ctx);
                                return plugin::visitor::CreateResult{LastPlugin(), {}};
                              });
    return true;
  }();
  (void)done;
}

class ManagerTest : public testing::Test {
 protected:
  ManagerTest() {
    auto xl = util::xlog::New();
    xl->AppendPrefix("run-1");
    ctx_ = util::xlog::NewContext(base::Background(), xl);
    (void)common_->Complete();  // never fails
    helper_->SetScript(testutil::EchoBytes("s3cret"));
    std::weak_ptr<testutil::FakeHelper> helper = helper_;
    m_ = NewManager(
        ctx_, "run-1", common_,
        [helper] {
          auto h = helper.lock();
          return h ? h->ConnectServer() : MsgConnResult{nullptr, base::kErrClosed};
        },
        nullptr, nullptr, "", &clock_);
  }
  ~ManagerTest() override {
    m_->Close();
    m_.reset();
    helper_.reset();
    EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore_)) << "a task outlives the test";
  }

  // The lines logged since the last call that contain "visitor removed" or "visitor added".
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    std::vector<std::string> lines = log_.out().writes();
    for (size_t i = seen_; i < lines.size(); ++i) {
      for (std::string_view what : {"visitor removed: ", "visitor added: "}) {
        size_t at = lines[i].find(what);
        if (at != std::string::npos) out.push_back(lines[i].substr(at, lines[i].size() - at - 1));
      }
    }
    seen_ = lines.size();
    return out;
  }

  const size_t tasksBefore_ = base::LiveTaskCount();
  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  base::FakeClock clock_{base::Now()};
  base::Context ctx_;
  std::shared_ptr<config::v1::ClientCommonConfig> common_ =
      std::make_shared<config::v1::ClientCommonConfig>();
  std::shared_ptr<testutil::FakeHelper> helper_ = std::make_shared<testutil::FakeHelper>();
  ManagerPtr m_;
  size_t seen_ = 0;
};

TEST_F(ManagerTest, UpdateAllStartsNewAndChangedAndClosesRemoved) {
  m_->UpdateAll({});
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "an empty first list starts no retry task";

  auto a = Record("a", "stcp", -1), b = Record("b", "stcp", -1);
  auto aCompressed = Record("a", "stcp", -1);
  aCompressed->GetBaseConfig()->Transport.UseCompression = true;
  struct Step {
    std::vector<VisitorConfigurerPtr> records;
    std::vector<std::string> logged;
  };
  const std::vector<Step> steps = {
      {{a, b}, {"visitor added: [a b]"}},
      {{Record("a", "stcp", -1), b}, {}},  // equal content, another object
      {{aCompressed, b}, {"visitor removed: [a]", "visitor added: [a]"}},
      {{b}, {"visitor removed: [a]"}},
      {{}, {"visitor removed: [b]"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    m_->UpdateAll(steps[i].records);
    EXPECT_EQ(Changes(), steps[i].logged) << "step " << i;
    for (const auto& r : steps[i].records) {
      auto kept = m_->GetVisitorCfg(r->GetBaseConfig()->Name);
      EXPECT_TRUE(kept && kept->Equals(*r)) << "step " << i;
    }
  }
  EXPECT_EQ(m_->GetVisitorCfg("a"), nullptr);
  EXPECT_EQ(CountLog(log_.out(), "[run-1] start visitor success"), 3u);
}

// A taken port fails the start and is retried on every tick, each time named; once freed, the
// next tick starts the visitor, which then serves local users.
TEST_F(ManagerTest, ATakenPortIsRetriedEveryTenSeconds) {
  const std::string host = testutil::UniqueLoopbackHost();
  const int port = testutil::NextPort();
  const std::string addr = base::JoinHostPort(host, std::to_string(port));
  base::ListenResult taken = base::ListenTCP(addr);
  ASSERT_FALSE(taken.err);

  m_->UpdateAll({Record("x", "stcp", port, host)});
  EXPECT_EQ(CountLog(log_.out(), "[run-1] start error: "), 1u);
  EXPECT_EQ(CountLog(log_.out(), "address already in use"), 1u);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  for (size_t tick = 1; tick <= 2; ++tick) {
    clock_.Advance(kCheckInterval);
    ASSERT_TRUE(testutil::WaitLog(log_.out(), "[run-1] try to start visitor [x]", tick));
    ASSERT_TRUE(testutil::WaitLog(log_.out(), "[run-1] start error: ", tick + 1));
  }
  (void)taken.listener->Close();  // nothing to do if closing fails
  clock_.Advance(kCheckInterval);
  ASSERT_TRUE(testutil::WaitLog(log_.out(), "[run-1] start visitor success"));
  base::ConnResult user = base::DialTCP(addr);
  ASSERT_FALSE(user.err);
  EXPECT_EQ(testutil::Echo(user.conn, "reached"), "reached");
  (void)user.conn->Close();  // nothing to do if closing fails
}

TEST_F(ManagerTest, TransferConnReachesARunningVisitorOnly) {
  m_->UpdateAll({Record("v", "stcp", -1)});
  auto [user, handed] = base::NewPipe();
  EXPECT_FALSE(m_->TransferConn("v", handed));
  EXPECT_EQ(testutil::Echo(user, "transferred"), "transferred");

  auto [keep, other] = base::NewPipe();
  EXPECT_EQ(m_->TransferConn("nobody", other).Text(), "visitor [nobody] not found");
  // The connection stays with the caller, open.
  base::Task reader = base::Go([keep = keep] {
    uint8_t b;
    (void)keep->Read(std::span(&b, 1));  // the test checks what follows
  });
  EXPECT_FALSE(base::WriteAll(*other, base::AsBytes("x")).err);
  reader.Join();
  (void)user->Close();  // nothing to do if closing fails
}

// A plugin is created with the visitor's name and started by the stcp kind, whose connections it
// hands over are served; it is closed with the visitor. A missing plugin kind fails the visitor
// and is retried.
TEST_F(ManagerTest, PluginsAreMadeStartedAndClosedWithTheirVisitor) {
  RegisterTestPlugin();
  auto withPlugin = Record("p", "stcp", -1);
  withPlugin->GetBaseConfig()->Plugin = config::v1::TypedVisitorPluginOptions(
      "test_handing", std::make_shared<config::v1::VirtualNetVisitorPluginOptions>());
  auto missing = Record("m", "stcp", -1);
  missing->GetBaseConfig()->Plugin = config::v1::TypedVisitorPluginOptions(
      "nowhere", std::make_shared<config::v1::VirtualNetVisitorPluginOptions>());
  m_->UpdateAll({withPlugin, missing});

  std::shared_ptr<HandingPlugin> plugin = LastPlugin();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->ctx_.Name, "p");
  EXPECT_TRUE(plugin->started);
  EXPECT_EQ(testutil::Echo(plugin->user, "via plugin"), "via plugin");
  EXPECT_EQ(CountLog(log_.out(), "[run-1] new visitor error: plugin [nowhere] is not registered"),
            1u);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(kCheckInterval);
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "new visitor error: plugin [nowhere]", 2));

  m_->UpdateAll({missing});
  EXPECT_TRUE(plugin->closed);
  (void)plugin->user->Close();  // nothing to do if closing fails

  // On an sudp visitor the plugin is made and closed, never started; what reaches the visitor
  // is closed.
  auto sudp = Record("s", "sudp", 0, "127.0.0.1");  // a port the system picks
  sudp->GetBaseConfig()->Plugin = withPlugin->GetBaseConfig()->Plugin;
  m_->UpdateAll({sudp});
  plugin = LastPlugin();
  EXPECT_TRUE(
      testutil::WaitLog(log_.out(), "[s] an sudp visitor does not run plugin test_handing"));
  EXPECT_FALSE(plugin->started);
  auto [user, handed] = base::NewPipe();
  plugin->ctx_.SendConnToVisitor(handed);
  uint8_t b;
  (void)user->SetReadDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  EXPECT_EQ(user->Read(std::span(&b, 1)).err, base::kEOF);
  m_->Close();
  EXPECT_TRUE(plugin->closed);
  LastPlugin().reset();
}

// Close closes every visitor and the retry task, twice without harm; afterwards no task and no
// descriptor of the manager is left. A later UpdateAll still starts visitors.
TEST_F(ManagerTest, CloseTwiceLeavesNothingRunning) {
  const size_t tasksBefore = base::LiveTaskCount();
  const size_t fdsBefore = testutil::OpenDescriptors();
  const std::string host = testutil::UniqueLoopbackHost();
  m_->UpdateAll(
      {Record("t", "stcp", testutil::NextPort(), host), Record("u", "sudp", 0, "127.0.0.1")});
  EXPECT_EQ(CountLog(log_.out(), "start visitor success"), 2u);
  m_->Close();
  m_->Close();
  EXPECT_TRUE(testutil::WaitLog(log_.out(), "gracefully shutdown visitor manager"));
  EXPECT_EQ(CountLog(log_.out(), "[t] stcp local listener closed"), 1u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(base::WaitLiveTaskCount(tasksBefore));
  EXPECT_EQ(testutil::OpenDescriptors(), fdsBefore);

  m_->UpdateAll({Record("t", "stcp", -1)});
  auto [user, handed] = base::NewPipe();
  EXPECT_FALSE(m_->TransferConn("t", handed));
  EXPECT_EQ(testutil::Echo(user, "again"), "again");
  (void)user->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::client::visitor
