// The formatter on the log path, beside fmt and snprintf producing the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "base/format.h"

namespace {

using qev::base::Sprintf;

// Times building one log line as a std::string in three ways from the same arguments, and
// separately the project's Sprintf on %q and %v arguments. Each loop creates and destroys its
// string inside the timed region, so allocation counts in the result. The first three benchmarks
// compare fairly only while their format strings and arguments stay in step.
constexpr int kPort = 7000;
constexpr double kRatio = 0.25;
const std::string kName = "ssh-web";

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = Sprintf("[%s] start proxy success, port %d, ratio %.2f, id 0x%04x", kName,
                               kPort, kRatio, 31);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_Sprintf);

void BM_FmtFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = fmt::format("[{}] start proxy success, port {}, ratio {:.2f}, id 0x{:04x}",
                                   kName, kPort, kRatio, 31);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FmtFormat);

void BM_Snprintf(benchmark::State& state) {
  for (auto _ : state) {
    char buf[128];
    // n excludes the terminator. It equals the length held in buf only while the text fits in 127
    // characters; these arguments give 63.
    int n =
        std::snprintf(buf, sizeof(buf), "[%s] start proxy success, port %d, ratio %.2f, id 0x%04x",
                      kName.c_str(), kPort, kRatio, 31);
    std::string line(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_Snprintf);

void BM_SprintfDefaultForms(benchmark::State& state) {
  // Built once outside the loop, so only the formatting is timed.
  const qev::base::Error err = qev::base::NewError("connection refused");
  const std::vector<int> ports{6000, 6001, 6002};
  for (auto _ : state) {
    std::string line = Sprintf("dial %q: %v, ports %v, after %v", kName, err, ports,
                               std::chrono::milliseconds(1500));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SprintfDefaultForms);

}  // namespace
