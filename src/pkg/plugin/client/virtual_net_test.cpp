#include "pkg/plugin/client/virtual_net.h"

#include <gtest/gtest.h>

#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "pkg/plugin/client/builtin.h"
#include "pkg/util/log/logtest.h"
#include "pkg/vnet/controller.h"

namespace qev::plugin::client {
namespace {

using base::testutil::WaitUntil;

size_t Count(const vantik::log::logtest::Recorder& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& w : log.writes()) n += w.find(text) != std::string::npos;
  return n;
}

// The far end of a work connection reads the end of the stream once the plugin's end is closed.
bool SeesClose(const base::ConnPtr& peer) {
  uint8_t b[1];
  // fails only when closed or without deadlines
  (void)peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
  return peer->Read(b).err == base::kEOF;
}

PluginPtr Make(std::shared_ptr<vnet::Controller> ctl) {
  RegisterBuiltinPlugins();
  auto opts = std::make_shared<config::v1::VirtualNetPluginOptions>();
  opts->Type = "virtual_net";
  CreateResult r = Create("virtual_net", PluginContext{"p", std::move(ctl)}, opts);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.plugin;
}

TEST(VirtualNetPlugin, ClosesWhatItCannotServeWithOneWarning) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  PluginPtr p = Make(nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "virtual_net");
  for (int i = 0; i < 2; ++i) {
    auto [conn, peer] = base::NewPipe();
    p->Handle(base::Background(), ConnectionInfo{.Conn = conn, .UnderlyingConn = conn});
    EXPECT_TRUE(SeesClose(peer));
  }
  EXPECT_EQ(Count(log.out(), "virtual_net plugin has no virtual network"), 1u);
  EXPECT_FALSE(p->Close());
}

TEST(VirtualNetPlugin, CloseEndsEveryStreamItServes) {
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  const size_t tasks = base::LiveTaskCount();
  vnet::ControllerPtr ctl = vnet::NewController({.Address = "10.0.0.1/24"});
  PluginPtr p = Make(ctl);
  ASSERT_TRUE(p);
  std::vector<base::ConnPtr> peers;
  for (int i = 0; i < 3; ++i) {
    auto [conn, peer] = base::NewPipe();
    peers.push_back(peer);
    p->Handle(base::Background(), ConnectionInfo{.Conn = conn, .UnderlyingConn = conn});
  }
  // One stream ends from the far side first: the plugin forgets it.
  (void)peers[0]->Close();  // nothing to do if closing fails
  ASSERT_TRUE(WaitUntil([&] { return Count(log.out(), "server read error: ") == 1; }, "one end"));
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(SeesClose(peers[1]));
  EXPECT_TRUE(SeesClose(peers[2]));
  // The read loops end after Close and find their streams forgotten.
  EXPECT_TRUE(WaitUntil([&] { return base::LiveTaskCount() == tasks; }, "read loops ended"));
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(Count(log.out(), "server read error: "), 3u);
  // A work connection handed over after Close is closed, not served.
  auto [late, late_peer] = base::NewPipe();
  p->Handle(base::Background(), ConnectionInfo{.Conn = late, .UnderlyingConn = late});
  EXPECT_TRUE(SeesClose(late_peer));
  EXPECT_EQ(base::LiveTaskCount(), tasks);
}

}  // namespace
}  // namespace qev::plugin::client
