// The concurrency kit beside the plain alternatives: a channel against a mutex, condition
// variable and deque queue; a select against a single receive; timer arming and context
// creation on their own.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "base/timer.h"

namespace qev::base {
namespace {

constexpr int kItems = 100000;

// The simplest queue a C++ programmer would write: what the channel is measured against.
class PlainQueue {
 public:
  explicit PlainQueue(size_t cap) : cap_(cap) {}
  void Send(int v) {
    base::MutexLock lock(mu_);
    not_full_.wait(lock.Native(), [&]() REQUIRES(mu_) { return q_.size() < cap_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  int Recv() {
    base::MutexLock lock(mu_);
    not_empty_.wait(lock.Native(), [&]() REQUIRES(mu_) { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  base::Mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_ GUARDED_BY(mu_);
  size_t cap_ GUARDED_BY(mu_);
};

void BM_PlainQueue(benchmark::State& state) {
  for (auto _ : state) {
    PlainQueue q(state.range(0));
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) q.Send(i);
    });
    long long sum = 0;
    for (int i = 0; i < kItems; ++i) sum += q.Recv();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PlainQueue)->Arg(1)->Arg(64)->UseRealTime();

void BM_Chan(benchmark::State& state) {
  for (auto _ : state) {
    Chan<int> ch(state.range(0));
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) ch.Send(i);
    });
    long long sum = 0;
    for (int i = 0; i < kItems; ++i) sum += ch.Recv().value_or(0);
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Chan)->Arg(0)->Arg(1)->Arg(64)->UseRealTime();

// The receiving loop of a send task: a queue or the session's end.
void BM_ChanSelect(benchmark::State& state) {
  for (auto _ : state) {
    Chan<int> ch(state.range(0));
    DoneSignal shutdown;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) ch.Send(i);
    });
    long long sum = 0;
    for (int i = 0; i < kItems; ++i) {
      std::optional<int> v;
      Select(RecvCase(ch, &v), DoneCase(shutdown));
      sum += *v;
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChanSelect)->Arg(1)->Arg(64)->UseRealTime();

// A write time-out: armed before each write, stopped after it.
void BM_TimerResetStop(benchmark::State& state) {
  Timer t = NewTimer(std::chrono::seconds(10));
  for (auto _ : state) {
    t.Reset(std::chrono::seconds(10));
    t.Stop();
  }
}
BENCHMARK(BM_TimerResetStop);

void BM_ContextWithTimeoutCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
    cancel();
  }
  cancel_parent();
}
BENCHMARK(BM_ContextWithTimeoutCancel);

}  // namespace
}  // namespace qev::base
