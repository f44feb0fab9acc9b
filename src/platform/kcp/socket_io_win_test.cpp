// The Windows datagram layer where the system segments sends and coalesces receives, with a
// stand-in for the system's part (Wine offers neither): a run of datagrams goes out in one call,
// a coalesced receive is handed out over reads with fewer slots, and a refused segmented send
// falls back to a datagram a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net.h"
#include "base/testutil/udp_offload_fake_win.h"
#include "base/testutil/watchdog.h"
#include "platform/kcp/socket_io.h"

namespace qev::platform::kcp {
namespace {

using base::testutil::FakeUdpOffload;
using base::testutil::kWatchdog;

constexpr uint64_t kToken = 7;

// Datagrams of these sizes, each filled with its index.
std::vector<std::vector<uint8_t>> Datagrams(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<uint8_t>(i));
  return out;
}

// Two sockets on loopback, each watched by a poller made while the fake system is in place.
class OffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (base::UDPConnPtr* s : {&a_, &b_}) {
      base::UDPConnResult r = base::ListenUDP("127.0.0.1:0");
      ASSERT_FALSE(r.err) << r.err.Text();
      *s = r.conn;
    }
  }
  void Watch() {
    Poller::NewResult made = Poller::New();
    ASSERT_FALSE(made.err) << made.err.Text();
    poller_ = std::move(made.poller);
    ASSERT_FALSE(poller_->Add(a_->Fd(), kToken));
    ASSERT_FALSE(poller_->Add(b_->Fd(), kToken + 1));
  }
  void TearDown() override {
    if (poller_) {
      poller_->Remove(a_->Fd());
      poller_->Remove(b_->Fd());
    }
    (void)a_->Close();  // nothing to do if closing fails
    (void)b_->Close();  // nothing to do if closing fails
  }
  RawAddr AddrOf(const base::UDPConnPtr& s) {
    base::ResolveAddrResult r = base::ResolveUDPAddr(s->LocalAddr().String());
    EXPECT_FALSE(r.err) << r.err.Text();
    std::optional<RawAddr> raw = ToRawAddr(a_->Fd(), r.addr);
    EXPECT_TRUE(raw.has_value());
    return raw.value_or(RawAddr{});
  }
  void Send(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
    RawAddr to = AddrOf(b_);
    EXPECT_FALSE(WriteDatagrams(a_->Fd(), spans, &to));
  }
  // Reads `b` with `slots` slots a read until `count` datagrams came, waiting through the poller.
  std::vector<std::vector<uint8_t>> Receive(size_t count, size_t slots) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> storage(slots * 2048);
    std::vector<RecvSlot> recv(slots);
    const base::Time until = base::Now() + kWatchdog;
    while (got.size() < count && base::Now() < until) {
      std::vector<uint64_t> ready;
      poller_->Wait(100, ready);
      for (size_t i = 0; i < slots; ++i) recv[i].buf = {storage.data() + i * 2048, 2048};
      ReadResult r = ReadDatagrams(b_->Fd(), recv);
      for (size_t i = 0; i < r.count; ++i) {
        got.emplace_back(recv[i].buf.begin(), recv[i].buf.end());
        EXPECT_EQ(recv[i].from, AddrOf(a_));
      }
    }
    EXPECT_EQ(got.size(), count);
    return got;
  }

  base::UDPConnPtr a_, b_;
  std::unique_ptr<Poller> poller_;
};

TEST_F(OffloadTest, RunsOfOneSizeGoOutAsOneCallEach) {
  FakeUdpOffload offload;
  Watch();
  const auto sent = Datagrams({1350, 1350, 1350, 1350, 1350, 600, 1350, 1350, 80, 80, 90});
  Send(sent);
  // Five and a shorter one; two and a shorter one; then an 80 and a longer 90, each alone.
  EXPECT_EQ(offload.counts().segmented_sends, 2);
  EXPECT_EQ(offload.counts().segments_sent, 9u);
  EXPECT_EQ(Receive(sent.size(), 64), sent);
}

// A receive that takes more datagrams than a read has slots for: the rest come with the next
// reads, which the poller reports at once although the socket holds nothing new.
TEST_F(OffloadTest, ACoalescedReceiveIsHandedOutOverSeveralReads) {
  FakeUdpOffload offload;
  Watch();
  const auto sent = Datagrams({1000, 1000, 1000, 1000, 1000, 300});
  Send(sent);
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> storage(2 * 2048);
  std::vector<RecvSlot> slots(2);
  const int watchdog_ms = static_cast<int>(kWatchdog / std::chrono::milliseconds(1));
  while (got.size() < sent.size()) {
    std::vector<uint64_t> ready;
    poller_->Wait(watchdog_ms, ready);
    ASSERT_EQ(ready, std::vector<uint64_t>{kToken + 1}) << "after " << got.size();
    for (size_t i = 0; i < slots.size(); ++i) slots[i].buf = {storage.data() + i * 2048, 2048};
    ReadResult r = ReadDatagrams(b_->Fd(), slots);
    ASSERT_GT(r.count, 0u);
    for (size_t i = 0; i < r.count; ++i) got.emplace_back(slots[i].buf.begin(), slots[i].buf.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(offload.counts().coalesced_receives, 1);
  EXPECT_EQ(offload.counts().segments_received, sent.size());

  // Removing the socket turns its coalescing off, so that other readers may read it again.
  poller_->Remove(b_->Fd());
  EXPECT_EQ(offload.counts().coalescing_turned_off, 1);
  ASSERT_FALSE(poller_->Add(b_->Fd(), kToken + 1));
}

TEST_F(OffloadTest, ARefusedSegmentedSendFallsBackToADatagramACall) {
  FakeUdpOffload offload(/*segmentation=*/false);
  Watch();
  const auto sent = Datagrams({1000, 1000, 1000, 10});
  Send(sent);
  Send(sent);
  EXPECT_EQ(offload.counts().segmented_sends, 0);
  EXPECT_EQ(Receive(2 * sent.size(), 64).size(), 2 * sent.size());
}

}  // namespace
}  // namespace qev::platform::kcp
