/*
 * Keeps armed timers in a binary min-heap and fires them from one thread, which the first Arm
 * starts. Each entry stores its own heap position, so Arm and Disarm can take it out under mu_
 * without a search. Run pops the entry that is due and hands it to FireLocked, which sends on a
 * channel, starts a task or calls the callback in place. With a fake clock, Advance raises target_
 * and waits while the thread moves now_ from one due time to the next. After Shutdown sets stop_,
 * Run ends and Arm adds nothing more.
 */
#include "base/timer_facility.h"
#include "base/mutex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/task.h"

namespace qev::base::detail {

namespace {

// How long a callback that found no task to run on waits before it is tried again.
constexpr Duration kCallbackRetry = std::chrono::milliseconds(50);

int64_t SteadyNanos() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clamps instead of wrapping, so a huge delay becomes a due time at the far end rather than one in
// the past. A sum overflows only when both operands have the same sign, so the sign of b alone
// tells which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

void RunCallback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: timer callback ended by an uncaught exception: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fatal: timer callback ended by an uncaught exception\n");
    std::abort();
  }
}

}  // namespace

std::shared_ptr<TimerFacility> TimerFacility::NewReal() {
  return std::make_shared<TimerFacility>(false, Time{}, NewSystemSleeper(), true);
}

std::shared_ptr<TimerFacility> TimerFacility::NewRealWith(std::unique_ptr<Sleeper> sleeper) {
  return std::make_shared<TimerFacility>(false, Time{}, std::move(sleeper), false);
}

std::shared_ptr<TimerFacility> TimerFacility::NewFake(Time start) {
  return std::make_shared<TimerFacility>(true, start, nullptr, false);
}

TimerFacility::TimerFacility(bool fake, Time start, std::unique_ptr<Sleeper> sleeper,
                             bool detach_thread)
    : fake_(fake),
      sleeper_(std::move(sleeper)),
      detach_thread_(detach_thread),
      now_(UnixNano(start)) {
  // Without this, target_ would stay 0: a fake clock started after the epoch would not see a
  // zero-delay timer as due, because Run compares due times with target_.
  target_ = now_.load();
}

TimerFacility::~TimerFacility() {
  Shutdown();
}

// Takes no lock, so FireLocked can call it while holding mu_.
Time TimerFacility::Now() const {
  return fake_ ? FromUnixNano(now_.load(std::memory_order_acquire)) : base::Now();
}

int64_t TimerFacility::TimeBaseLocked() const {
  return fake_ ? now_.load(std::memory_order_relaxed) : SteadyNanos();
}

bool TimerFacility::Arm(const std::shared_ptr<TimerEntry>& e, Duration d, Duration period) {
  base::MutexLock lock(mu_);
  const bool was_pending = e->heap_index != TimerEntry::kNotPending;
  if (was_pending) RemoveLocked(*e);
  // Ticks are sent under mu_, so once the entry is out of the heap no tick of the old arming can
  // follow this drain.
  if (!e->fn) e->ch.TryRecv();
  if (stop_) return was_pending;
  // A negative delay counts as zero: the entry is due at once.
  e->when = SaturatingAdd(TimeBaseLocked(), std::max<int64_t>(d.count(), 0));
  e->period = period;
  e->seq = next_seq_++;
  PushLocked(e);
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { Run(); });
    // The process's real facility lives for the whole process; its thread is never joined.
    if (detach_thread_) thread_.detach();
  }
  // The real facility's thread needs waking only when the new entry is due before the time it
  // sleeps until; waking at an earlier entry that has since gone does no harm.
  if (e->heap_index == 0) {
    // Index 0 after the push means that the new entry is now the earliest. While the real thread
    // is awake, sleep_until_ holds the minimum, so the comparison below fails and no Wake is sent;
    // the thread reads the heap again before it sleeps.
    if (fake_) {
      wake_.notify_one();
    } else if (e->when < sleep_until_) {
      sleeper_->Wake();
    }
  }
  if (fake_) changed_.notify_all();
  return was_pending;
}

// Returns false for a callback that has already been popped to run; such a callback is neither
// stopped nor waited for.
bool TimerFacility::Disarm(TimerEntry& e) {
  base::MutexLock lock(mu_);
  const bool was_pending = e.heap_index != TimerEntry::kNotPending;
  if (was_pending) RemoveLocked(e);
  if (!e.fn) e.ch.TryRecv();
  if (fake_ && was_pending) changed_.notify_all();
  return was_pending;
}

void TimerFacility::Run() {
  base::MutexLock lock(mu_);
  while (!stop_) {
    if (!heap_.empty()) {
      const int64_t when = heap_[0]->when;
      // The fake clock tests against target_, not now_, so time stops at each due time on the way.
      // With now_ at 0, target_ at 10 and entries due at 3 and 7, now_ becomes 3, then 7, then 10,
      // and each channel tick carries its own due time.
      const bool due = fake_ ? when <= target_ : when <= SteadyNanos();
      if (due) {
        if (fake_ && when > now_.load(std::memory_order_relaxed)) {
          now_.store(when, std::memory_order_release);
        }
        FireLocked(PopLocked());
        // FireLocked may have given the lock up, so stop_ and the top of the heap have to be read
        // afresh.
        continue;
      }
    }
    if (fake_) {
      // Nothing is due up to the target: the time reaches it.
      if (now_.load(std::memory_order_relaxed) < target_) {
        now_.store(target_, std::memory_order_release);
      }
      changed_.notify_all();
      wake_.wait(lock.Native());
    } else {
      sleep_until_ = heap_.empty() ? Sleeper::kNoLimit : heap_[0]->when;
      sleeper_->Sleep(lock.Native(), sleep_until_);
    }
    sleep_until_ = std::numeric_limits<int64_t>::min();
  }
}

void TimerFacility::FireLocked(std::shared_ptr<TimerEntry> e) {
  if (!e->fn) {
    e->ch.TrySend(Now());  // a receiver that is behind misses this one
    if (e->period > Duration::zero()) {
      // The next tick keeps the rhythm: the first multiple of the period after now.
      const int64_t base = TimeBaseLocked();
      const int64_t period = e->period.count();
      int64_t next = SaturatingAdd(e->when, period);
      // With when 100, period 10 and base 137, next is first 110; 27 / 10 * 10 + 10 adds 30 and
      // gives 140. The ticks missed in between are skipped, not sent in a burst. If next equals
      // base, one whole period is added, so the result lies after now.
      if (next <= base) next = SaturatingAdd(next, (base - next) / period * period + period);
      e->when = next;
      e->seq = next_seq_++;
      PushLocked(e);
    }
    return;
  }
  if (e->kind == CallbackKind::kMayBlock) {
    // Counted before the unlock, because the task may reach CallbackEnded before this thread has
    // the lock back.
    ++callbacks_;
    mu_.Unlock();
    TaskResult started = TryGo(
        [self = shared_from_this(), e] {
          RunCallback(e->fn);
          self->CallbackEnded();
        },
        {.purpose = "timer callback"});
    mu_.Lock();
    if (started.err) {
      // No task to run it on now: the callback stays due and is tried again a little later.
      --callbacks_;
      // An Arm may have put the entry back while the lock was free. Pushing it again would leave
      // two heap slots sharing one heap_index.
      if (!stop_ && e->heap_index == TimerEntry::kNotPending) {
        e->when = SaturatingAdd(TimeBaseLocked(), kCallbackRetry.count());
        e->seq = next_seq_++;
        PushLocked(e);
      }
      if (fake_) changed_.notify_all();
    }
    return;
  }
  // Keeps IdleAtLocked false while the lock is free, so Advance does not return in the middle of
  // the callback. For the same reason, a callback run here must not call Advance on its own
  // facility: it would wait for itself.
  firing_ = true;
  mu_.Unlock();
  RunCallback(e->fn);
  e.reset();  // the callback's captures are released outside the lock
  mu_.Lock();
  firing_ = false;
}

void TimerFacility::CallbackEnded() {
  base::MutexLock lock(mu_);
  --callbacks_;
  changed_.notify_all();
}

// May-block callbacks do not count here, so Advance can return while they still run; WaitCallbacks
// waits for those. stop_ releases the waiters because no thread is left to move now_.
bool TimerFacility::IdleAtLocked(int64_t target) const {
  const int64_t now = now_.load(std::memory_order_relaxed);
  return stop_ || (now >= target && !firing_ && (heap_.empty() || heap_[0]->when > now));
}

void TimerFacility::WaitAdvanceLocked(MutexLock& lock, int64_t target) {
  if (!started_) {
    // No timer was ever armed: nothing can fire.
    now_.store(target_, std::memory_order_release);
    return;
  }
  wake_.notify_one();
  // The wait gives mu_ up, which lets the thread step the time and fire.
  changed_.wait(lock.Native(), [&]() REQUIRES(mu_) { return IdleAtLocked(target); });
}

void TimerFacility::Advance(Duration d) {
  if (d < Duration::zero()) return;
  base::MutexLock lock(mu_);
  // Adds to the target already asked for, so overlapping calls sum up: two Advance calls of 5 from
  // time 0 lead to 10.
  target_ = SaturatingAdd(std::max(target_, now_.load(std::memory_order_relaxed)), d.count());
  WaitAdvanceLocked(lock, target_);
}

void TimerFacility::Set(Time t) {
  const int64_t to = UnixNano(t);
  base::MutexLock lock(mu_);
  if (to < now_.load(std::memory_order_relaxed)) {
    now_.store(to, std::memory_order_release);
    // Lowered along with now_, or Run would carry the time forward again to the old target.
    // Entries keep their due times, so they are now further away.
    target_ = to;
    changed_.notify_all();
    return;
  }
  target_ = std::max(target_, to);
  WaitAdvanceLocked(lock, to);
}

size_t TimerFacility::Pending() const {
  base::MutexLock lock(mu_);
  return heap_.size();
}

bool TimerFacility::BlockUntilPending(size_t n, Duration limit) const {
  base::MutexLock lock(mu_);
  // The limit runs in real time, even though the facility's clock is fake.
  return changed_.wait_for(lock.Native(), limit, [&]() REQUIRES(mu_) { return heap_.size() >= n; });
}

size_t TimerFacility::RunningCallbacks() const {
  base::MutexLock lock(mu_);
  return callbacks_;
}

bool TimerFacility::WaitCallbacks(Duration limit) const {
  base::MutexLock lock(mu_);
  return changed_.wait_for(lock.Native(), limit, [&]() REQUIRES(mu_) { return callbacks_ == 0; });
}

void TimerFacility::Shutdown() {
  // Declared outside the locked block so that the entries, with whatever their callbacks captured,
  // are released after mu_ is free.
  std::vector<std::shared_ptr<TimerEntry>> dropped;
  {
    base::MutexLock lock(mu_);
    if (stop_) return;
    stop_ = true;
    // Marks the entries as gone, so that a later Disarm or Arm does not try to remove them from
    // the empty heap.
    for (auto& e : heap_) e->heap_index = TimerEntry::kNotPending;
    dropped.swap(heap_);
    if (sleeper_) sleeper_->Wake();
  }
  wake_.notify_all();
  changed_.notify_all();
  // A callback running on the facility thread may call this, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TimerFacility::Less(size_t a, size_t b) const {
  const TimerEntry& x = *heap_[a];
  const TimerEntry& y = *heap_[b];
  return x.when != y.when ? x.when < y.when : x.seq < y.seq;
}

// Entries must change places through here, since heap_index has to match the slot for RemoveLocked
// to find them.
void TimerFacility::SwapEntries(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heap_index = a;
  heap_[b]->heap_index = b;
}

void TimerFacility::SiftUp(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    SwapEntries(i, parent);
    i = parent;
  }
}

void TimerFacility::SiftDown(size_t i) {
  for (;;) {
    const size_t left = 2 * i + 1;
    if (left >= heap_.size()) break;
    size_t least = left;
    if (left + 1 < heap_.size() && Less(left + 1, left)) least = left + 1;
    if (!Less(least, i)) break;
    SwapEntries(i, least);
    i = least;
  }
}

void TimerFacility::PushLocked(const std::shared_ptr<TimerEntry>& e) {
  e->heap_index = heap_.size();
  heap_.push_back(e);
  SiftUp(e->heap_index);
}

std::shared_ptr<TimerEntry> TimerFacility::PopLocked() {
  // The copy keeps the entry alive once RemoveLocked drops the heap's reference. The heap must not
  // be empty.
  std::shared_ptr<TimerEntry> top = heap_[0];
  RemoveLocked(*top);
  return top;
}

// Fills the hole with the last entry; e must be pending.
void TimerFacility::RemoveLocked(TimerEntry& e) {
  const size_t i = e.heap_index;
  const size_t last = heap_.size() - 1;
  if (i != last) {
    SwapEntries(i, last);
  }
  heap_.back()->heap_index = TimerEntry::kNotPending;
  heap_.pop_back();
  if (i < heap_.size()) {
    // The moved entry comes from another branch, so it may belong higher or lower. In the heap 1,
    // 10, 2, 11, 12, 3, 4, removing 11 puts 4 beneath 10, and it has to rise. At most one of the
    // two calls moves anything.
    SiftUp(i);
    SiftDown(i);
  }
}

}  // namespace qev::base::detail
