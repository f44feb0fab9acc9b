// The real timer facility's sleeps, seen through a sleeper the test controls: what it sleeps
// until on the monotonic clock, when it wakes, and that an early return fires nothing.
#include "base/timer_facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testutil/watchdog.h"
#include "base/timer_resolution.h"

namespace qev::base::detail {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using testutil::kWatchdog;

int64_t SteadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Records each sleep and holds it until the test lets it end (as a sleep that ends early) or
// the facility wakes it.
class ScriptedSleeper : public Sleeper {
 public:
  struct Script {
    Mutex mu;
    std::condition_variable changed;
    std::vector<int64_t> sleeps GUARDED_BY(mu);  // the monotonic times asked for, in order
    int wakes GUARDED_BY(mu) = 0;
    int released GUARDED_BY(mu) = 0;  // sleeps the test has ended
  };

  explicit ScriptedSleeper(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  void Sleep(std::unique_lock<std::mutex>& lock, int64_t until_ns) override {
    MutexLock s(script_->mu);
    script_->sleeps.push_back(until_ns);
    const int wakes = script_->wakes;
    const int released = script_->released;
    script_->changed.notify_all();
    lock.unlock();
    script_->changed.wait(s.Native(), [&]() REQUIRES(script_->mu) {
      return script_->wakes != wakes || script_->released != released;
    });
    s.Unlock();
    lock.lock();
  }
  void Wake() override {
    MutexLock s(script_->mu);
    script_->wakes++;
    script_->changed.notify_all();
  }

 private:
  const std::shared_ptr<Script> script_;
};

class FacilitySleepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facility_ = TimerFacility::NewRealWith(std::make_unique<ScriptedSleeper>(script_));
  }
  void TearDown() override { facility_->Shutdown(); }

  // Arms a new channel timer `d` from now; the steady clock's reading before the arming.
  std::shared_ptr<TimerEntry> Arm(Duration d, int64_t* armed_after = nullptr) {
    auto e = std::make_shared<TimerEntry>();
    if (armed_after) *armed_after = SteadyNow();
    facility_->Arm(e, d, Duration::zero());
    return e;
  }
  // Waits for the facility's sleep number `n` (from 1) and returns its time.
  int64_t Sleep(size_t n) {
    MutexLock s(script_->mu);
    const bool came = script_->changed.wait_for(
        s.Native(), kWatchdog, [&]() REQUIRES(script_->mu) { return script_->sleeps.size() >= n; });
    EXPECT_TRUE(came) << "sleep " << n << " never came";
    return came ? script_->sleeps[n - 1] : 0;
  }
  int Wakes() {
    MutexLock s(script_->mu);
    return script_->wakes;
  }
  void EndSleepEarly() {
    MutexLock s(script_->mu);
    script_->released++;
    script_->changed.notify_all();
  }

  std::shared_ptr<ScriptedSleeper::Script> script_ = std::make_shared<ScriptedSleeper::Script>();
  std::shared_ptr<TimerFacility> facility_;
};

TEST_F(FacilitySleepTest, SleepsUntilTheEarliestDueTimeOnTheMonotonicClock) {
  int64_t before = 0;
  auto hour = Arm(hours(1), &before);
  int64_t until = Sleep(1);
  const int64_t after = SteadyNow();
  EXPECT_GE(until, before + Duration(hours(1)).count());
  EXPECT_LE(until, after + Duration(hours(1)).count());

  // An earlier entry wakes the sleep and is slept until next; a later one leaves it alone.
  const int woken = Wakes();
  auto half_hour = Arm(minutes(30), &before);
  EXPECT_EQ(Wakes(), woken + 1);
  until = Sleep(2);
  EXPECT_GE(until, before + Duration(minutes(30)).count());
  EXPECT_LE(until, SteadyNow() + Duration(minutes(30)).count());
  auto two_hours = Arm(hours(2));
  EXPECT_EQ(Wakes(), woken + 1);

  // Disarming the earliest leaves the sleep as it is; it ends on its own and the facility then
  // sleeps until the hour's entry.
  facility_->Disarm(*half_hour);
  EndSleepEarly();
  EXPECT_EQ(Sleep(3), Sleep(1));
}

TEST_F(FacilitySleepTest, ASleepThatEndsBeforeTheDueTimeFiresNothing) {
  auto e = Arm(hours(1));
  const int64_t until = Sleep(1);
  EndSleepEarly();
  EXPECT_EQ(Sleep(2), until);  // asked again for the same time
  EXPECT_EQ(e->ch.TryRecv(), std::nullopt);
}

TEST(WaitMillisTest, RoundsUpToWholeMillisecondsBelowNoLimit) {
  struct Case {
    int64_t ns;
    uint32_t ms;
  } cases[] = {
      {-5, 0},
      {0, 0},
      {1, 1},
      {999'999, 1},
      {1'000'000, 1},
      {1'000'001, 2},
      {20'000'000, 20},
      {int64_t{0xFFFFFFFF} * 1'000'000, 0xFFFFFFFE},  // never the "no limit" of the system
      {std::numeric_limits<int64_t>::max(), 0xFFFFFFFE},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitMillis(c.ns), c.ms) << c.ns;
}

// Starts `fn` on a thread of its own, which is left to finish with what `fn` holds when the test
// stops waiting for it.
std::future<bool> Start(std::function<bool()> fn) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> done = result->get_future();
  std::thread([fn = std::move(fn), result] { result->set_value(fn()); }).detach();
  return done;
}

// The platform's sleeper ends a sleep on Wake and by its time.
TEST(SystemSleeperTest, EndsASleepOnWakeAndByItsTime) {
  struct Shared {
    std::unique_ptr<Sleeper> sleeper = NewSystemSleeper();
    Mutex mu;
    bool woken GUARDED_BY(mu) = false;
  };
  auto shared = std::make_shared<Shared>();
  std::future<bool> woken = Start([shared] {
    MutexLock lock(shared->mu);
    while (!shared->woken) shared->sleeper->Sleep(lock.Native(), Sleeper::kNoLimit);
    return lock.Native().owns_lock();
  });
  {
    MutexLock lock(shared->mu);
    shared->woken = true;
    shared->sleeper->Wake();
  }
  ASSERT_EQ(woken.wait_for(kWatchdog), std::future_status::ready) << "Wake did not end the sleep";
  EXPECT_TRUE(woken.get());

  std::future<bool> timed = Start([shared] {
    MutexLock lock(shared->mu);
    const int64_t until = SteadyNow() + Duration(milliseconds(3)).count();
    // It may end early (a condition variable may); the facility then sleeps again.
    while (SteadyNow() < until) shared->sleeper->Sleep(lock.Native(), until);
    return lock.Native().owns_lock();
  });
  ASSERT_EQ(timed.wait_for(kWatchdog), std::future_status::ready) << "the sleep did not end";
  EXPECT_TRUE(timed.get());
}

}  // namespace
}  // namespace qev::base::detail
