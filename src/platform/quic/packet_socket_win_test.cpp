// The QUIC packet socket on Windows: its loop's wait ends on a wake-up event, a datagram or its
// time; and where the system segments sends and coalesces receives (a stand-in here, as Wine
// offers neither), a run goes out in one call and a coalesced receive is handed out over reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/net_socket_win.h"
#include "base/testutil/udp_offload_fake_win.h"
#include "base/testutil/watchdog.h"
#include "platform/quic/packet_socket.h"

namespace qev::platform::quic::internal {
namespace {

using base::testutil::FakeUdpOffload;
using base::testutil::kWatchdog;

SockAddr LocalOf(const base::UDPConnPtr& c) {
  SockAddr a;
  a.len = sizeof a.storage;
  EXPECT_EQ(::getsockname(base::net_internal::SocketOf(c->Fd()), a.get(), &a.len), 0);
  return a;
}

// Two UDP sockets on loopback and a packet socket over each (made while a test's fake system is
// in place, when it has one).
class PacketSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (base::UDPConnPtr* c : {&a_conn_, &b_conn_}) {
      base::UDPConnResult r = base::ListenUDP("127.0.0.1:0");
      ASSERT_FALSE(r.err) << r.err.Text();
      *c = r.conn;
    }
  }
  void Open() {
    a_ = std::make_unique<PacketSocket>(a_conn_->Fd(), false);
    b_ = std::make_unique<PacketSocket>(b_conn_->Fd(), false);
    ASSERT_FALSE(a_->Init());
    ASSERT_FALSE(b_->Init());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    (void)a_conn_->Close();  // nothing to do if closing fails
    (void)b_conn_->Close();  // nothing to do if closing fails
  }
  // Sends datagrams of `sizes` from a to `to` (b by default), each filled with its index.
  void Send(const std::vector<size_t>& sizes, const std::vector<SockAddr>& to = {}) {
    std::vector<std::unique_ptr<Datagram>> out;
    std::vector<Datagram*> slots;
    for (size_t i = 0; i < sizes.size(); ++i) {
      out.push_back(std::make_unique<Datagram>());
      out.back()->len = sizes[i];
      std::memset(out.back()->data, static_cast<int>(i), sizes[i]);
      out.back()->addr = to.empty() ? LocalOf(b_conn_) : to[i];
      slots.push_back(out.back().get());
    }
    EXPECT_EQ(a_->Send(slots.data(), slots.size()), 0u);
  }
  // Reads b with `per_read` slots a read until `count` datagrams came or the watchdog ends it;
  // their sizes and first bytes. A wait may end with nothing to read.
  std::vector<std::pair<size_t, int>> Receive(size_t count, size_t per_read) {
    std::vector<std::pair<size_t, int>> got;
    std::vector<Datagram> slots(per_read);
    const SockAddr from = LocalOf(a_conn_);
    const auto until = std::chrono::steady_clock::now() + kWatchdog;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      b_->Wait(std::chrono::nanoseconds(until - std::chrono::steady_clock::now()).count(), false);
      const size_t n = b_->Receive(slots.data(), per_read);
      for (size_t i = 0; i < n; ++i) {
        got.emplace_back(slots[i].len, slots[i].data[0]);
        EXPECT_TRUE(SameEndpoint(slots[i].addr, from));
      }
    }
    return got;
  }
  // Runs a Wait of b on a thread of its own; whether it ended within the watchdog (a wait that
  // did not is woken, so that the thread can be joined).
  bool WaitEnds(int64_t timeout_ns) {
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      b_->Wait(timeout_ns, false);
      done = true;
    });
    const bool ended = base::testutil::WaitUntil([&] { return done.load(); }, "the wait's end");
    while (!done) b_->Wake();
    waiter.join();
    return ended;
  }
  static std::vector<std::pair<size_t, int>> Expected(const std::vector<size_t>& sizes) {
    std::vector<std::pair<size_t, int>> out;
    for (size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<int>(i));
    return out;
  }

  base::UDPConnPtr a_conn_, b_conn_;
  std::unique_ptr<PacketSocket> a_, b_;
};

TEST_F(PacketSocketTest, AWaitEndsOnAWakeUpADatagramOrItsTime) {
  Open();
  b_->Wait(0, false);  // takes back the socket's first event: it is writable
  // A wake-up before a wait ends it; one from another thread ends a wait in progress.
  b_->Wake();
  EXPECT_TRUE(WaitEnds(-1));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    b_->Wait(-1, false);
    waited = true;
  });
  EXPECT_TRUE(base::testutil::WaitUntil(
      [&] {
        b_->Wake();
        return waited.load();
      },
      "the woken wait's end"));
  waiter.join();
  // A datagram ends it, and so does its time.
  Send({100});
  EXPECT_TRUE(WaitEnds(-1));
  EXPECT_EQ(Receive(1, 4), Expected({100}));
  EXPECT_TRUE(WaitEnds(std::chrono::nanoseconds(std::chrono::milliseconds(2)).count()));
}

TEST_F(PacketSocketTest, RunsOfOneSizeToOnePeerGoOutAsOneCallEach) {
  FakeUdpOffload offload;
  Open();
  const SockAddr b = LocalOf(b_conn_);
  const SockAddr elsewhere = LocalOf(a_conn_);  // a itself, which reads nothing here
  const std::vector<size_t> sizes = {1200, 1200, 1200, 500, 1200, 1200, 1200};
  Send(sizes, {b, b, b, b, b, elsewhere, b});
  // Four to b; one to b alone, as the next goes elsewhere; then one each.
  EXPECT_EQ(offload.counts().segmented_sends, 1);
  EXPECT_EQ(offload.counts().segments_sent, 4u);
  const std::vector<std::pair<size_t, int>> at_b = {{1200, 0}, {1200, 1}, {1200, 2},
                                                    {500, 3},  {1200, 4}, {1200, 6}};
  EXPECT_EQ(Receive(at_b.size(), 64), at_b);
}

TEST_F(PacketSocketTest, ACoalescedReceiveIsHandedOutOverSeveralReads) {
  FakeUdpOffload offload;
  Open();
  const std::vector<size_t> sizes = {1000, 1000, 1000, 1000, 1000, 300};
  Send(sizes);
  // Two slots a read: the waits after the first end at once for what the receive still holds.
  EXPECT_EQ(Receive(sizes.size(), 2), Expected(sizes));
  EXPECT_EQ(offload.counts().coalesced_receives, 1);
  EXPECT_EQ(offload.counts().segments_received, sizes.size());
}

TEST_F(PacketSocketTest, ARefusedSegmentedSendFallsBackToADatagramACall) {
  FakeUdpOffload offload(/*segmentation=*/false);
  Open();
  const std::vector<size_t> sizes = {800, 800, 800, 20};
  Send(sizes);
  Send(sizes);
  EXPECT_EQ(offload.counts().segmented_sends, 0);
  EXPECT_EQ(Receive(2 * sizes.size(), 64).size(), 2 * sizes.size());
}

}  // namespace
}  // namespace qev::platform::quic::internal
