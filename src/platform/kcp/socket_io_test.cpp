// The datagram write loop on scripted send outcomes and waits: how long a full socket buffer is
// waited for, and what is sent, dropped and reported.
#include <gtest/gtest.h>

#include <deque>

#include "platform/kcp/socket_io_internal.h"

namespace qev::platform::kcp::internal {
namespace {

using Datagrams = std::span<const std::span<const uint8_t>>;

constexpr int kBudgetMs = 20;

struct Case {
  const char* name;
  std::vector<SendOutcome> script;  // one per send; after it, every send takes one datagram
  int wait_ms;                      // what each wait for room lasts
  size_t waits;
  size_t sent;  // datagrams the system took
  bool refused;
};

TEST(WriteDatagrams, AFullBufferIsWaitedForWithinOneBudgetPerCall) {
  const SendOutcome full{.full = true};
  const std::vector<SendOutcome> always_full(100, full);
  std::vector<SendOutcome> drains_one_a_wait;  // room for one datagram after each wait
  for (int i = 0; i < 9; ++i)
    drains_one_a_wait.insert(drains_one_a_wait.end(), {full, {.sent = 1}});
  const Case cases[] = {
      {"room", {}, 5, 0, 10, false},
      {"full, then room", {full}, 5, 1, 10, false},
      {"stays full: the budget, then the rest is dropped", always_full, 5, 4, 0, false},
      {"full again after some room: within the same budget",
       {full, {.sent = 3}, full, full, full, full, full},
       5,
       4,
       3,
       false},
      {"drains a datagram a wait: nothing is lost within the budget", drains_one_a_wait, 2, 9, 10,
       false},
      {"a wait that ends at once costs a millisecond", always_full, 0, kBudgetMs, 0, false},
      {"interrupted calls are repeated",
       {{.interrupted = true}, {.interrupted = true}},
       5,
       0,
       10,
       false},
      {"a refusal is reported and skips one", {{.sent = 2}, {.refused = true}}, 5, 0, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload(100, 'x');
    std::vector<std::span<const uint8_t>> datagrams(10, std::span<const uint8_t>(payload));
    std::deque<SendOutcome> script(c.script.begin(), c.script.end());
    size_t waits = 0, sent = 0;
    int waited_ms = 0;
    bool refused = WriteDatagramsThrough(
        datagrams,
        [&](Datagrams left) {
          SendOutcome r{.sent = 1};
          if (!script.empty()) {
            r = script.front();
            script.pop_front();
          }
          r.sent = std::min(r.sent, left.size());
          sent += r.sent;
          return r;
        },
        [&](int budget_ms) {
          EXPECT_GT(budget_ms, 0);
          ++waits;
          int ms = std::min(c.wait_ms, budget_ms);
          waited_ms += ms;
          return ms;
        },
        kBudgetMs);
    EXPECT_EQ(waits, c.waits);
    EXPECT_LE(waited_ms, kBudgetMs);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(refused, c.refused);
  }
}

}  // namespace
}  // namespace qev::platform::kcp::internal
