#include "base/conn_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/task.h"

namespace qev::base {
namespace {

// A connection that counts its closes and runs `on_close` in each, as the task that serves a
// connection does when its close ends the task.
struct CountingConn : Conn {
  IoResult Read(std::span<uint8_t>) override { return {0, kEOF}; }
  IoResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
  Error Close() override {
    ++closes;
    if (on_close) on_close();
    return {};
  }
  int closes = 0;
  std::function<void()> on_close;
};

TEST(ConnTracker, CloseAllClosesWhatIsLiveOnceAndRefusesLaterConnections) {
  ConnTracker tracker;
  auto kept = std::make_shared<CountingConn>();
  auto gone = std::make_shared<CountingConn>();
  ASSERT_TRUE(tracker.Track(kept));
  ASSERT_TRUE(tracker.Track(gone));
  tracker.Untrack(gone);
  EXPECT_EQ(tracker.Size(), 1u);
  EXPECT_FALSE(tracker.Closed());

  // A close that lets go of its connection, as a serving task does, must not wait for the lock.
  kept->on_close = [&] { tracker.Untrack(kept); };
  EXPECT_TRUE(tracker.CloseAll());
  EXPECT_TRUE(tracker.Closed());
  EXPECT_EQ(kept->closes, 1);
  EXPECT_EQ(gone->closes, 0);
  EXPECT_EQ(tracker.Size(), 0u);

  auto late = std::make_shared<CountingConn>();
  EXPECT_FALSE(tracker.Track(late));
  EXPECT_EQ(tracker.Size(), 0u);
  EXPECT_FALSE(tracker.CloseAll());
  EXPECT_EQ(kept->closes, 1);
  EXPECT_EQ(late->closes, 0);  // refused, not closed: the caller closes it
}

// Every connection is either refused or closed by CloseAll, however the two race.
TEST(ConnTracker, NoConnectionEscapesAConcurrentCloseAll) {
  constexpr int kConns = 200;
  ConnTracker tracker;
  std::vector<std::shared_ptr<CountingConn>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_shared<CountingConn>());
  std::vector<bool> tracked(kConns);
  Task adder = Go([&] {
    for (int i = 0; i < kConns; ++i) tracked[i] = tracker.Track(conns[i]);
  });
  tracker.CloseAll();
  adder.Join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(conns[i]->closes, tracked[i] ? 1 : 0) << i;
}

}  // namespace
}  // namespace qev::base
