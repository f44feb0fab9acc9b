#include "pkg/vnet/controller.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/xlog/xlog.h"
#include "pkg/vnet/message.h"
#include "pkg/vnet/testutil.h"
#include "platform/tun/testns/packets.h"

namespace qev::vnet {
namespace {

using base::testutil::WaitUntil;
using testutil::FakeDevice;
using testutil::Packet;

base::IP IP(const char* text) {
  return *base::ParseIP(text);
}

Packet UDP(const char* src, const char* dst, std::string_view payload = "x") {
  return platform::tun::testns::UDPPacket(IP(src), 1000, IP(dst), 2000, payload);
}

size_t Count(const vantik::log::logtest::Recorder& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& w : log.writes()) n += w.find(text) != std::string::npos;
  return n;
}

// A controller on a fake device, running; streams are in-memory pipes whose far ends the test
// plays.
class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    tasks_ = base::LiveTaskCount();
    ctl_ = NewController({.Address = "10.0.0.1/24"}, testutil::FakeOpener(dev_, &addr_));
    ASSERT_FALSE(ctl_->Init());
    run_ = base::Go([this] { runErr_ = ctl_->Run(); });
  }
  void TearDown() override {
    for (const base::ConnPtr& c : peers_) (void)c->Close();  // nothing to do if closing fails
    (void)ctl_->Stop();                                      // nothing to do if closing fails
    run_.Join();
    ctl_.reset();
    EXPECT_TRUE(WaitUntil([&] { return base::LiveTaskCount() == tasks_; }, "read loops ended"));
  }

  struct Stream {
    base::ConnPtr ctl, peer;
  };
  Stream NewStream() {
    auto [a, b] = base::NewPipe();
    peers_.push_back(b);
    return {a, b};
  }
  Stream Client(const std::string& name, const char* dst) {
    Stream s = NewStream();
    ctl_->RegisterClientRoute(ctx_, name, {IPNet::Host(IP(dst))}, s.ctl);
    return s;
  }
  Stream Server() {
    Stream s = NewStream();
    ctl_->StartServerConnReadLoop(ctx_, s.ctl, [this] { ++serverEnds_; });
    return s;
  }
  // The next frame on the far end of a stream.
  static Packet Frame(const base::ConnPtr& peer) {
    // fails only when closed or without deadlines
    (void)peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
    ReadMessageResult m = ReadMessage(*peer);
    EXPECT_FALSE(m.err) << m.err.Text();
    return m.packet;
  }
  static void Send(const base::ConnPtr& peer, const Packet& p) {
    ASSERT_FALSE(WriteMessage(*peer, p));
  }
  bool WaitLog(std::string_view text, size_t n = 1) {
    return WaitUntil([&] { return Count(log_.out(), text) >= n; }, text);
  }

  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  base::Context ctx_ = util::xlog::NewContext(base::Background(), [] {
    auto xl = util::xlog::New();
    xl->AppendPrefix("v");
    return xl;
  }());
  std::shared_ptr<FakeDevice> dev_ = std::make_shared<FakeDevice>();
  std::string addr_;
  ControllerPtr ctl_;
  size_t tasks_ = 0;
  base::Task run_;
  base::Error runErr_;
  std::vector<base::ConnPtr> peers_;
  std::atomic<int> serverEnds_{0};  // onClose calls of server streams
};

TEST_F(ControllerTest, AnswersGoBackOnTheStreamThatLastDeliveredTheAddress) {
  EXPECT_EQ(addr_, "10.0.0.1/24");
  Stream a = Server(), b = Server();

  Send(a.peer, UDP("10.0.0.2", "10.0.0.1", "from a"));
  EXPECT_EQ(dev_->Next(), UDP("10.0.0.2", "10.0.0.1", "from a"));
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2", "to a"));
  EXPECT_EQ(Frame(a.peer), UDP("10.0.0.1", "10.0.0.2", "to a"));

  // A second stream takes the address over.
  Send(b.peer, UDP("10.0.0.2", "10.0.0.1", "from b"));
  EXPECT_EQ(dev_->Next(), UDP("10.0.0.2", "10.0.0.1", "from b"));
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2", "to b"));
  EXPECT_EQ(Frame(b.peer), UDP("10.0.0.1", "10.0.0.2", "to b"));

  // When it ends, the address has no route.
  (void)b.peer->Close();  // nothing to do if closing fails
  ASSERT_TRUE(WaitUntil([&] { return serverEnds_ == 1; }, "onClose of b"));
  EXPECT_TRUE(WaitLog("[v] server read error: read message length error: EOF"));
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2", "lost"));
  EXPECT_TRUE(WaitLog("no route found for packet from 10.0.0.1 to 10.0.0.2"));
}

TEST_F(ControllerTest, AClientRouteComesBeforeALearnedSource) {
  Stream s = Server();
  Send(s.peer, UDP("10.0.0.2", "10.0.0.1"));
  ASSERT_TRUE(dev_->Next());
  Stream c = Client("v", "10.0.0.2");
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2", "to the visitor"));
  EXPECT_EQ(Frame(c.peer), UDP("10.0.0.1", "10.0.0.2", "to the visitor"));

  // IPv6 goes the same ways.
  Stream c6 = Client("v6", "fd00::2");
  dev_->Inject(UDP("fd00::1", "fd00::2", "six"));
  EXPECT_EQ(Frame(c6.peer), UDP("fd00::1", "fd00::2", "six"));
  Send(c6.peer, UDP("fd00::2", "fd00::1", "back"));
  EXPECT_EQ(dev_->Next(), UDP("fd00::2", "fd00::1", "back"));
}

TEST_F(ControllerTest, WhatEachStreamPassesToTheDevice) {
  Stream c = Client("v", "10.0.0.2"), s = Server();
  const Packet notIP = {0x00, 1, 2, 3};
  Packet shortV4(19, 0);
  shortV4[0] = 0x45;

  // A client stream skips what is not a valid IP packet and goes on.
  Send(c.peer, notIP);
  Send(c.peer, shortV4);
  Send(c.peer, UDP("10.0.0.2", "10.0.0.1", "valid"));
  EXPECT_EQ(dev_->Next(), UDP("10.0.0.2", "10.0.0.1", "valid"));
  EXPECT_EQ(Count(log_.out(), "[v] unknown packet, discarded(4)"), 1u);
  EXPECT_EQ(Count(log_.out(), "[v] parse ipv4 header error: header too short"), 1u);

  // A server stream writes every frame, IP or not.
  Send(s.peer, notIP);
  EXPECT_EQ(dev_->Next(), notIP);

  // A frame too large for the device costs that frame only.
  Send(s.peer, Packet(2000, 0x45));
  Send(s.peer, UDP("10.0.0.3", "10.0.0.1"));
  EXPECT_EQ(dev_->Next(), UDP("10.0.0.3", "10.0.0.1"));
  EXPECT_EQ(Count(log_.out(),
                  "[v] server write tun error: packet too large for the tun device: 2000 > 1420"),
            1u);

  // A packet from the device that is no IP is dropped.
  dev_->Inject(notIP);
  EXPECT_TRUE(WaitLog("unknown packet, discarded(4)", 2));
}

TEST_F(ControllerTest, ABadFrameEndsTheStreamAndItsRoute) {
  Stream c = Client("v", "10.0.0.2");
  const uint8_t tooLarge[] = {0x01, 0x00, 0x10, 0x00};  // 1048577
  ASSERT_FALSE(c.peer->Write(tooLarge).err);
  EXPECT_TRUE(WaitLog("[v] client read error: message too large: 1048577 > 1048576"));
  uint8_t b[1];
  // fails only when closed or without deadlines
  (void)c.peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
  EXPECT_EQ(c.peer->Read(b).err, base::kEOF);  // the controller closed its end
  EXPECT_FALSE(ctl_->UnregisterClientRoute("v", c.ctl));
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(WaitLog("no route found for packet from 10.0.0.1 to 10.0.0.2"));
}

TEST_F(ControllerTest, ARouteIsRemovedOnlyWithItsOwnStream) {
  Stream first = Client("v", "10.0.0.2");
  Stream other = NewStream();
  EXPECT_FALSE(ctl_->UnregisterClientRoute("v", other.ctl));
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2", "1"));
  EXPECT_EQ(Frame(first.peer), UDP("10.0.0.1", "10.0.0.2", "1"));

  // A second route of the name replaces the first; the first stream's end removes nothing.
  Stream second = Client("v", "10.0.0.2");
  (void)first.peer->Close();  // nothing to do if closing fails
  EXPECT_TRUE(WaitLog("[v] client read error: "));
  dev_->Inject(UDP("10.0.0.1", "10.0.0.2", "2"));
  EXPECT_EQ(Frame(second.peer), UDP("10.0.0.1", "10.0.0.2", "2"));
  EXPECT_TRUE(ctl_->UnregisterClientRoute("v", second.ctl));
}

TEST_F(ControllerTest, StopEndsRunWithTheClosedError) {
  EXPECT_FALSE(ctl_->Stop());
  run_.Join();
  EXPECT_TRUE(base::Is(runErr_, base::kErrClosed)) << runErr_.Text();
  EXPECT_EQ(Count(log_.out(), "vnet read from tun error: use of closed network connection"), 1u);
  run_ = base::Go([] {});
}

// Stop closes every stream and returns once their read tasks have ended; streams handed over
// afterwards are closed at once.
TEST_F(ControllerTest, StopClosesEveryStreamAndWaitsForTheReadTasks) {
  Stream client = Client("v", "10.0.0.2");
  Stream server = Server();
  EXPECT_FALSE(ctl_->Stop());
  EXPECT_EQ(serverEnds_, 1) << "Stop returned before a server stream's read task ended";
  run_.Join();
  EXPECT_EQ(base::LiveTaskCount(), tasks_) << "a read task outlived Stop";
  for (const Stream* s : {&client, &server}) {
    // fails only when closed or without deadlines
    (void)s->peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
    EXPECT_TRUE(base::Is(ReadMessage(*s->peer).err, base::kEOF));
  }

  Stream lateClient = Client("w", "10.0.0.3");
  Stream lateServer = Server();
  EXPECT_EQ(serverEnds_, 2);
  EXPECT_EQ(base::LiveTaskCount(), tasks_);
  for (const Stream* s : {&lateClient, &lateServer}) {
    // fails only when closed or without deadlines
    (void)s->peer->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
    EXPECT_TRUE(base::Is(ReadMessage(*s->peer).err, base::kEOF));
  }
  run_ = base::Go([] {});
}

TEST(Controller, WithoutADeviceNothingRuns) {
  ControllerPtr ctl =
      NewController({.Address = "10.0.0.1"}, [](const base::Context&, const std::string&) {
        return platform::tun::OpenResult{nullptr, base::NewError("cannot open")};
      });
  EXPECT_EQ(ctl->Init().Text(), "cannot open");
  EXPECT_FALSE(ctl->Stop());
  EXPECT_EQ(ctl->Run().Text(), "virtual network controller is not initialized");
}

}  // namespace
}  // namespace qev::vnet
