/*
 * Checks the lock wrappers by asking a second thread whether a lock can be taken, since a thread
 * that holds a std::mutex or std::shared_mutex must not try it again itself. Each probe gives back
 * what it took and is waited for, so it leaves the lock state as it found it.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

using testutil::kWatchdog;

// Whether another task finds the mutex free (it gives it back at once when so).
bool FreeElsewhere(Mutex& mu) {
  // The async policy matters: a deferred task would run inside get(), on the very thread that may
  // hold the mutex.
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLockTest, HoldsTheMutexForItsScopeAndGivesItUpOnce) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();
  }  // unlocked already: the end of the scope leaves it so
  EXPECT_TRUE(FreeElsewhere(mu));

  if (!mu.TryLock()) {
    ADD_FAILURE() << "a free mutex is taken";
    return;
  }
  {
    // Takes over the lock from TryLock without locking again, and its destructor is what releases
    // it.
    MutexLock adopted(mu, std::adopt_lock);
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(MutexLockTest, ConditionVariableWaitsThroughIt) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto setter = std::async(std::launch::async, [&] {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  // Declared after `setter`, so if the assertion below returns early the mutex is released before
  // the future's destructor waits for the task.
  MutexLock lock(mu);
  // The predicate is tested before waiting, so a notification sent before this thread took the
  // lock is not missed. If the setter comes later, it blocks until the wait gives the mutex up.
  ASSERT_TRUE(cv.wait_for(lock.Native(), kWatchdog, [&] { return ready; }));
  EXPECT_FALSE(FreeElsewhere(mu)) << "the wait returns with the lock held";
  lock.Unlock();
  setter.get();
}

TEST(SharedMutexTest, ReadersShareAndAWriterExcludes) {
  SharedMutex mu;
  auto tryWrite = [&mu] {
    return std::async(std::launch::async,
                      [&mu] {
                        if (!mu.TryLock()) return false;
                        mu.Unlock();
                        return true;
                      })
        .get();
  };
  auto tryRead = [&mu] {
    return std::async(std::launch::async,
                      [&mu] {
                        if (!mu.TryLockShared()) return false;
                        mu.UnlockShared();
                        return true;
                      })
        .get();
  };
  {
    ReaderLock reader(mu);
    // A shared hold admits another reader but no writer; the exclusive hold below admits neither.
    EXPECT_TRUE(tryRead());
    EXPECT_FALSE(tryWrite());
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(tryRead());
    EXPECT_FALSE(tryWrite());
  }
  // Succeeds only if both scoped locks above released their hold.
  EXPECT_TRUE(tryWrite());
}

}  // namespace
}  // namespace qev::base
