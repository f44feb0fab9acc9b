/*
 * Keeps a count under one mutex; waiters sleep until an Add brings it to zero and wakes them all.
 */
#include "base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace qev::base {

void WaitGroup::Add(int64_t delta) {
  base::MutexLock lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fprintf(stderr, "fatal: WaitGroup counter is negative\n");
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  base::MutexLock lock(mu_);
  cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  base::MutexLock lock(mu_);
  // The predicate is tested before sleeping, so a zero count returns true even with a zero
  // timeout.
  return cv_.wait_for(lock.Native(), timeout, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace qev::base
