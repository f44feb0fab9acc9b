// Which data frames of a stream are bulk: large frames, and small ones of a stream that writes
// faster than game traffic; none of a stream marked urgent.
#include "yamux/write_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSmall = WriteClass::kSmallBody;
const base::Time kStart = base::FromUnixNano(1'000'000'000'000);

TEST(WriteClass, SmallFramesAreUrgentWhileTheStreamWritesSlowly) {
  // One step: `count` frames of `size` bytes, `gap` apart; the classes they got, "u" or "B".
  struct Step {
    int count;
    size_t size;
    base::Duration gap;
    bool marked = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string classes;
  } cases[] = {
      {"a large frame is bulk, a small one urgent", {{1, kSmall + 1, 0ms}, {1, kSmall, 0ms}}, "Bu"},
      {"small frames at once: urgent for the burst, then bulk",
       {{32, kSmall, 0ms}, {2, kSmall, 0ms}},
       std::string(32, 'u') + "BB"},
      {"compressed bulk: 2 KiB frames at 25 MB/s turn bulk after the burst and stay so",
       {{70, 2048, 80us}},
       std::string(64, 'u') + std::string(6, 'B')},
      {"game traffic: 1 KiB at 100 frames a second stays urgent",
       {{500, 1024, 10ms}},
       std::string(500, 'u')},
      {"a pause refills the bucket",
       {{34, kSmall, 0ms}, {1, kSmall, 1s}},
       std::string(32, 'u') + "BBu"},
      {"a stream marked urgent, whatever it writes",
       {{40, 1 << 20, 0ms, true}},
       std::string(40, 'u')},
  };
  for (const Case& c : cases) {
    WriteClass wc;
    base::Time at = kStart;
    std::string got;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.count; ++i) {
        at += s.gap;
        got += wc.Bulk(s.size, at, s.marked) ? 'B' : 'u';
      }
    }
    EXPECT_EQ(got, c.classes) << c.what;
  }
}

}  // namespace
}  // namespace qev::yamux
