#include "platform/kcp/kcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/kcp/segment.h"
#include "platform/kcp/test_link.h"

namespace qev::platform::kcp {
namespace {

using testing::LossyLink;
using testing::Pattern;

// Two engines back to back over a faulty link, driven by a ms counter.
struct Wire {
  uint32_t now = 1000;
  LossyLink ab, ba;
  Kcp a, b;
  uint32_t next_a = 0, next_b = 0;
  // Optional tap on every datagram `a` sends; returning false drops it.
  std::function<bool(std::span<const uint8_t>)> tap_a;

  Wire(LossyLink::Faults faults, uint32_t seed, uint32_t conv = 7)
      : ab(faults, seed),
        ba(faults, seed + 1),
        a(conv,
          [this](std::span<uint8_t> d) {
            if (!tap_a || tap_a(d)) ab.Send(d.subspan(a.Reserved()), now);
          }),
        b(conv, [this](std::span<uint8_t> d) { ba.Send(d.subspan(b.Reserved()), now); }) {}

  void Configure(const std::function<void(Kcp&)>& setup) {
    setup(a);
    setup(b);
  }
  void Tick(uint32_t ms = 1) {
    now += ms;
    ab.Deliver(now,
               [&](std::span<const uint8_t> d) { EXPECT_EQ(b.Input(d, true, false, now), 0); });
    ba.Deliver(now,
               [&](std::span<const uint8_t> d) { EXPECT_EQ(a.Input(d, true, false, now), 0); });
    if (TimeDiff(now, next_a) >= 0) next_a = now + a.Flush(false, now);
    if (TimeDiff(now, next_b) >= 0) next_b = now + b.Flush(false, now);
  }
};

void Drain(Kcp& k, std::vector<uint8_t>& into) {
  std::vector<uint8_t> buf(64 * 1024);
  for (int n; (n = k.Recv(buf)) > 0;) into.insert(into.end(), buf.begin(), buf.begin() + n);
}

// Moves `data` from a to b in writes of `chunk` bytes, writing only while the send window has
// room, as the session does. Gives up after `max_ms` of simulated time.
std::vector<uint8_t> Transfer(Wire& w, const std::vector<uint8_t>& data, size_t chunk,
                              uint32_t max_ms = 600000) {
  std::vector<uint8_t> got;
  size_t sent = 0;
  for (uint32_t t = 0; t < max_ms && got.size() < data.size(); ++t) {
    while (sent < data.size() && w.a.WaitSnd() < w.a.SendWindow()) {
      size_t n = std::min(chunk, data.size() - sent);
      EXPECT_TRUE(w.a.Send(std::span(data).subspan(sent, n)));
      sent += n;
    }
    w.Tick();
    Drain(w.b, got);
  }
  return got;
}

void Settings(Kcp& k) {
  k.SetStreamMode(true);
  k.SetNoDelay(1, 20, 2, 1);
  k.SetWindowSize(128, 512);
  k.SetMtu(1350);
}

TEST(KcpTest, DeliversIntactAndInOrderThroughFaults) {
  struct Case {
    const char* name;
    LossyLink::Faults faults;
    bool stream;
    bool congestion_control;
  };
  const Case cases[] = {
      {"clean", {}, true, false},
      {"loss 5%", {.loss = 0.05}, true, false},
      {"loss 20%, duplicates, reordering", {0.20, 0.05, 5, 30}, true, false},
      {"message mode, loss 20%, reordering", {0.20, 0.05, 5, 30}, false, false},
      {"congestion control, loss 5%, reordering", {0.05, 0.02, 5, 20}, true, true},
  };
  const auto data = Pattern(300 * 1000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(c.faults, 42);
    w.Configure([&](Kcp& k) {
      Settings(k);
      k.SetStreamMode(c.stream);
      k.SetNoDelay(-1, -1, -1, c.congestion_control ? 0 : 1);
    });
    // Odd write sizes: stream mode packs them into full segments, message mode fragments them.
    auto got = Transfer(w, data, 3001);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    if (c.faults.loss > 0) {
      EXPECT_GT(w.a.Retransmissions(), 0u);
    }
  }
}

TEST(KcpTest, MessageModeKeepsBoundaries) {
  Wire w({.loss = 0.1, .jitter_ms = 20}, 3);
  w.Configure([](Kcp& k) {
    Settings(k);
    k.SetStreamMode(false);
  });
  const size_t mss = w.a.Mss();
  const std::vector<size_t> sizes = {1, mss - 1, mss, mss + 1, 3 * mss + 7, 0};
  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(w.a.Send(Pattern(sizes[i], i)));
  EXPECT_FALSE(w.a.Send(Pattern(256 * mss, 9))) << "more than 255 fragments";

  std::vector<uint8_t> small(1);
  for (size_t i = 0; i < sizes.size(); ++i) {
    for (int t = 0; t < 20000 && w.b.PeekSize() < 0; ++t) w.Tick();
    ASSERT_EQ(w.b.PeekSize(), static_cast<int>(sizes[i]));
    if (sizes[i] > 1) {
      EXPECT_EQ(w.b.Recv(small), -2);
    }
    std::vector<uint8_t> buf(sizes[i] + 10);
    ASSERT_EQ(w.b.Recv(buf), static_cast<int>(sizes[i]));
    buf.resize(sizes[i]);
    EXPECT_EQ(buf, Pattern(sizes[i], i));
  }
  EXPECT_EQ(w.b.Recv(small), -1);
}

TEST(KcpTest, DatagramsCarryTheSettings) {
  Wire w({}, 5, 0xdeadbeef);
  w.Configure([](Kcp& k) {
    k.SetReserved(8);
    Settings(k);
  });
  size_t largest = 0;
  bool saw_push = false;
  w.tap_a = [&](std::span<const uint8_t> d) {
    largest = std::max(largest, d.size());
    EXPECT_GE(d.size(), 8 + kOverhead);
    for (size_t off = 8; off + kOverhead <= d.size();) {
      SegmentHeader h = DecodeHeader(d.data() + off);
      EXPECT_EQ(h.conv, 0xdeadbeefu);
      EXPECT_EQ(h.frg, 0) << "stream mode";
      EXPECT_LE(h.wnd, 512);
      if (h.cmd == kCmdPush) {
        saw_push = true;
        EXPECT_LE(h.len, 1350u - 8 - kOverhead);
      }
      off += kOverhead + h.len;
    }
    return true;
  };
  EXPECT_EQ(w.a.Mss(), 1350u - 8 - kOverhead);
  auto data = Pattern(200 * 1000, 2);
  EXPECT_EQ(Transfer(w, data, 10000), data);
  EXPECT_TRUE(saw_push);
  EXPECT_EQ(largest, 1350u);
  // The advertised window reaches the sender: the free part of b's 512-segment receive window.
  EXPECT_EQ(w.a.RemoteWindow(), 512u);
}

TEST(KcpTest, StalledReaderClosesTheWindowAndReopensIt) {
  Wire w({}, 6);
  w.Configure(Settings);
  w.b.SetWindowSize(128, 16);
  auto data = Pattern(100 * w.a.Mss(), 3);
  size_t sent = 0;
  for (int t = 0; t < 2000; ++t) {
    while (sent < data.size() && w.a.WaitSnd() < w.a.SendWindow()) {
      size_t n = std::min<size_t>(5000, data.size() - sent);
      w.a.Send(std::span(data).subspan(sent, n));
      sent += n;
    }
    w.Tick();
  }
  EXPECT_EQ(w.a.RemoteWindow(), 0u) << "b reads nothing, so its window is full";
  EXPECT_GT(w.a.WaitSnd(), 0u);
  // Reading reopens the window; b tells a at once: the transfer completes well before a's first
  // window probe would be due (7 s after the window closed).
  std::vector<uint8_t> got;
  for (int t = 0; t < 3000 && got.size() < data.size(); ++t) {
    Drain(w.b, got);
    w.Tick();
  }
  EXPECT_TRUE(got == data);
}

TEST(KcpTest, LostSegmentIsResentBeforeItsTimeout) {
  Wire w({}, 7);
  w.Configure(Settings);
  int copies_of_first = 0;
  uint32_t resent_at = 0;
  const uint32_t start = w.now;
  w.tap_a = [&](std::span<const uint8_t> d) {
    SegmentHeader h = DecodeHeader(d.data());
    if (h.cmd != kCmdPush || h.sn != 0) return true;
    if (++copies_of_first == 2) resent_at = w.now;
    return copies_of_first > 1;  // the first copy is lost
  };
  // Segments sent one by one: each later ack counts against the missing first one.
  std::vector<uint8_t> got;
  for (int i = 0; i < 6; ++i) {
    w.a.Send(Pattern(100, i));
    for (int t = 0; t < 10; ++t) w.Tick();
  }
  for (int t = 0; t < 1000; ++t) w.Tick();
  Drain(w.b, got);
  EXPECT_EQ(got.size(), 600u);
  EXPECT_EQ(copies_of_first, 2);
  // Without an RTT sample the first transmission waits for the initial time-out of 200 ms.
  EXPECT_LT(resent_at - start, 200u) << "fast resend, not the time-out";
}

TEST(KcpTest, InputRejectsMalformedDatagrams) {
  std::vector<std::vector<uint8_t>> out;
  Kcp k(9, [&](std::span<uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  auto segment = [](uint32_t conv, uint8_t cmd, uint32_t len, size_t payload) {
    std::vector<uint8_t> d(kOverhead + payload);
    EncodeHeader(d.data(), {conv, cmd, 0, 32, 0, 0, 0, len});
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    int want;
  };
  const Case cases[] = {
      {"short", std::vector<uint8_t>(kOverhead - 1), -1},
      {"foreign conversation", segment(10, kCmdPush, 0, 0), -1},
      {"payload cut short", segment(9, kCmdPush, 100, 99), -2},
      {"unknown command", segment(9, 99, 0, 0), -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k.Input(c.datagram, true, true, 0), c.want);
    EXPECT_EQ(k.PeekSize(), -1);
  }
  k.Flush(false, 0);
  EXPECT_TRUE(out.empty()) << "nothing was acknowledged";
}

TEST(KcpTest, AbsurdEchoedTimestampsKeepTheTimeoutBounded) {
  // An ack may echo any timestamp: one from 2^31 ms ago must neither overflow the RTT averages
  // nor push the time-out past its ceiling.
  Kcp k(3, [](std::span<uint8_t>) {});
  k.SetNoDelay(1, 20, 2, 1);
  const uint32_t now = 5000;
  k.Send(Pattern(10, 1));
  k.Send(Pattern(10, 2));
  k.Flush(false, now);
  for (uint32_t sn : {0u, 1u}) {
    std::vector<uint8_t> ack(kOverhead);
    EncodeHeader(ack.data(), {3, kCmdAck, 0, 32, now - 0x7fffffffu, sn, 0, 0});
    EXPECT_EQ(k.Input(ack, true, false, now), 0);
  }
  EXPECT_EQ(k.WaitSnd(), 0u);
  EXPECT_EQ(k.Rto(), 60000u);
}

TEST(KcpTest, UnansweredSegmentMarksTheLinkDead) {
  Kcp k(1, [](std::span<uint8_t>) {});
  k.SetNoDelay(1, 20, 2, 1);
  k.Send(Pattern(10, 1));
  for (uint32_t now = 0; now < 600000 && !k.DeadLink(); now += 20) k.Flush(false, now);
  EXPECT_TRUE(k.DeadLink());
  EXPECT_GE(k.Retransmissions(), Kcp::kDeadLink - 1);
}

}  // namespace
}  // namespace qev::platform::kcp
