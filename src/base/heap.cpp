#include "base/heap.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/mutex.h"
#include "base/timer.h"

namespace qev::base {
namespace heap_internal {
// The platform's release (heap_posix.cpp, heap_win.cpp).
void Release();
}  // namespace heap_internal

namespace {

// Long enough that the end of a burst (every stream of a download closing, a session's
// buffers going) makes one release, short enough that nobody waits for it.
constexpr auto kReleaseDelay = std::chrono::seconds(1);

std::atomic<unsigned long> releases{0};

struct Pending {
  base::Mutex mu;
  bool armed GUARDED_BY(mu) = false;
};

Pending& PendingRelease() {
  static auto* pending = new Pending();  // lives for the whole process: timers may fire late
  return *pending;
}

}  // namespace

void ReleaseFreedMemory() {
  heap_internal::Release();
  releases.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseFreedMemorySoon() {
  Pending& p = PendingRelease();
  {
    base::MutexLock lock(p.mu);
    if (p.armed) return;
    p.armed = true;
  }
  // A short action that waits for nothing of ours: it runs on the facility's thread, so that no
  // task is started for it.
  AfterFunc(
      kReleaseDelay,
      [] {
        {
          Pending& pending = PendingRelease();
          base::MutexLock lock(pending.mu);
          pending.armed = false;
        }
        ReleaseFreedMemory();
      },
      nullptr, CallbackKind::kNonBlocking);
}

unsigned long FreedMemoryReleases() {
  return releases.load(std::memory_order_relaxed);
}

}  // namespace qev::base
