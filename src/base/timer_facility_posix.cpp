// The timer facility's sleeper on POSIX systems: a condition variable, whose timed wait counts
// down the monotonic clock.
#include <chrono>
#include <condition_variable>

#include "base/timer_facility.h"

namespace qev::base::detail {
namespace {

class CondSleeper : public Sleeper {
 public:
  void Sleep(std::unique_lock<std::mutex>& lock, int64_t until_ns) override {
    if (until_ns == kNoLimit) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, std::chrono::steady_clock::time_point(Duration(until_ns)));
    }
  }
  void Wake() override { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace

std::unique_ptr<Sleeper> NewSystemSleeper() {
  return std::make_unique<CondSleeper>();
}

}  // namespace qev::base::detail
