/*
 * Replays timed events into PeerRefusals and compares the verdict after the last one. The cases
 * vary the number of refusals, their spread and whether the peer was heard in between, since the
 * count and the span must both be met.
 */
#include "base/peer_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev::base {
namespace {

// A run of events: 'r' at a time is a refusal, 'h' the peer heard; the expected verdict after
// the last one.
TEST(PeerRefusalsTest, GoneOnlyWhenRefusalsKeepComingWithNothingHeard) {
  struct Event {
    char kind;
    uint64_t at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool gone;
  };
  const Case cases[] = {
      {"one refusal", {{'r', 0}}, false},
      {"a burst answering one flush", {{'r', 0}, {'r', 1}, {'r', 2}, {'r', 3}, {'r', 4}}, false},
      {"two, far apart", {{'r', 0}, {'r', 5000}}, false},
      {"three over the span", {{'r', 0}, {'r', 100}, {'r', 250}}, true},
      {"a burst, then one later", {{'r', 0}, {'r', 1}, {'r', 2}, {'r', 300}}, true},
      {"heard in between", {{'r', 0}, {'r', 100}, {'h', 150}, {'r', 250}, {'r', 400}}, false},
      {"heard, then refusals again",
       {{'r', 0}, {'h', 10}, {'r', 1000}, {'r', 1100}, {'r', 1250}},
       true},
      {"the clock's start far from zero",
       {{'r', 1'000'000'000}, {'r', 1'000'000'100}, {'r', 1'000'000'260}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case keeps counts from carrying over.
    PeerRefusals refusals;
    bool gone = false;
    for (const Event& e : c.events) {
      if (e.kind == 'h') {
        refusals.Heard();
        // Heard returns nothing, so the verdict is reset by hand.
        gone = false;
      } else {
        gone = refusals.Refused(e.at_ms);
      }
    }
    // In "heard in between" just two refusals follow the 'h', 150 ms apart, so both conditions
    // fail.
    EXPECT_EQ(gone, c.gone);
  }
}

}  // namespace
}  // namespace qev::base
