// The multiplexer's bound on bulk over a modelled link (yamux/link_model.h) that meets a standing
// queue once the bound has settled on the path: how long the queue stands, which a game frame
// waits behind, and what rate bulk keeps. The queue is the connection's own (bytes put past the
// bound, as a burst of urgent frames is) or cross traffic's, which keeps sending at half the
// link's rate for 3 s and then leaves, on the 200 and the 50 Mbit/s home links (40 ms) with a
// shallow (8 ms) and a deep (50 ms) queue; and a path whose round trip is 100 ms while the least
// round trip measured before, on a 40-ms path, stays on record. The counters are the mean queue
// in ms over windows from the queue's start (q0_2: its first 2 s) and bulk's share of the link
// over the 20 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "yamux/bulk_bound.h"
#include "yamux/link_model.h"

namespace {

using namespace std::chrono_literals;
using namespace qev;
using yamux::testing::LinkModel;

constexpr double kFast = 25e6;  // 200 Mbit/s, in bytes per second
constexpr double kCapped = 6.25e6;

struct Scenario {
  double rate;
  base::Duration rtt;
  base::Duration queue;  // standing at the start
  base::Duration cross;  // cross traffic keeps it standing this long (zero: the queue is ours)
  base::Duration earlier_min_rtt{};
};

void Run(benchmark::State& state, Scenario s) {
  struct Window {
    const char* name;
    base::Duration from, to;
    double sum = 0;
    int steps = 0;
  };
  for (auto _ : state) {
    Window windows[] = {{"q0_2", 0s, 2s},
                        {"q2_4", 2s, 4s},
                        {"q4_6", 4s, 6s},
                        {"q6_10", 6s, 10s},
                        {"q10_20", 10s, 20s}};
    LinkModel link({.rate = s.rate, .rtt = s.rtt, .earlier_min_rtt = s.earlier_min_rtt});
    yamux::BulkBound bound;
    // The bound settles on the path, then the queue comes.
    yamux::testing::DriveBound(link, bound, 2s, 0, [](base::Duration) {});
    const auto standing =
        static_cast<uint64_t>(s.rate * std::chrono::duration<double>(s.queue).count());
    if (s.cross > base::Duration::zero()) {
      link.SendCross(standing);
    } else {
      link.Send(standing);
    }
    const uint64_t delivered_at_start = link.Delivered();
    auto count = [&](base::Duration at) {
      for (Window& w : windows) {
        if (at >= w.from && at < w.to) {
          w.sum += std::chrono::duration<double>(link.QueueDelay()).count();
          ++w.steps;
        }
      }
    };
    yamux::testing::DriveBound(link, bound, s.cross, 0.5, count);
    yamux::testing::DriveBound(link, bound, 20s - s.cross, 0,
                               [&](base::Duration at) { count(at + s.cross); });
    for (const Window& w : windows) state.counters[w.name] = 1000 * w.sum / std::max(1, w.steps);
    state.counters["bulk_share"] =
        static_cast<double>(link.Delivered() - delivered_at_start) / 20 / s.rate;
  }
}

void BM_OwnQueue200(benchmark::State& state) {
  Run(state, {kFast, 40ms, std::chrono::milliseconds(state.range(0)), {}});
}
void BM_CrossQueue200(benchmark::State& state) {
  Run(state, {kFast, 40ms, std::chrono::milliseconds(state.range(0)), 3s});
}
void BM_OwnQueue50(benchmark::State& state) {
  Run(state, {kCapped, 40ms, std::chrono::milliseconds(state.range(0)), {}});
}
void BM_CrossQueue50(benchmark::State& state) {
  Run(state, {kCapped, 40ms, std::chrono::milliseconds(state.range(0)), 3s});
}
void BM_PathGrew40To100(benchmark::State& state) {
  Run(state, {kFast, 100ms, {}, {}, 40ms});
}

BENCHMARK(BM_OwnQueue200)->Arg(8)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossQueue200)->Arg(8)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnQueue50)->Arg(8)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossQueue50)->Arg(8)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathGrew40To100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
