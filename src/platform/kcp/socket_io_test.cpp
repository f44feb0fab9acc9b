// The datagram write loop on scripted send outcomes: how often a full socket buffer is waited
// for, and what is sent, dropped and reported.
#include <gtest/gtest.h>

#include <deque>

#include "platform/kcp/socket_io_internal.h"

namespace qev::platform::kcp::internal {
namespace {

using Datagrams = std::span<const std::span<const uint8_t>>;

struct Case {
  const char* name;
  std::vector<SendOutcome> script;  // one per send; after it, every send takes one datagram
  size_t waits;
  size_t sent;  // datagrams the system took
  bool refused;
};

TEST(WriteDatagrams, AFullBufferCostsOneWaitPerCall) {
  const SendOutcome full{.full = true};
  const Case cases[] = {
      {"room", {}, 0, 10, false},
      {"full, then room", {full}, 1, 10, false},
      {"stays full: the rest is dropped", {full, full, full, full}, 1, 0, false},
      {"full again after some room", {full, {.sent = 3}, full, full}, 1, 3, false},
      {"interrupted calls are repeated",
       {{.interrupted = true}, {.interrupted = true}},
       0,
       10,
       false},
      {"a refusal is reported and skips one", {{.sent = 2}, {.refused = true}}, 0, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload(100, 'x');
    std::vector<std::span<const uint8_t>> datagrams(10, std::span<const uint8_t>(payload));
    std::deque<SendOutcome> script(c.script.begin(), c.script.end());
    size_t waits = 0, sent = 0;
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
        [&] { ++waits; });
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(refused, c.refused);
  }
}

}  // namespace
}  // namespace qev::platform::kcp::internal
