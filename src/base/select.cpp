#include "base/select.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qev::base::detail {

namespace {

// How often Park looks at its state before it sleeps: a wake-up that comes within a few hundred
// nanoseconds (a reply from a task running on another core) then costs no call into the kernel.
constexpr int kParkSpins = 64;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while *word holds `value`; may return early.
void WaitWord(std::atomic<int32_t>* word, int32_t value) {
#if defined(_WIN32)
  WaitOnAddress(word, &value, sizeof(value), INFINITE);
#else
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#endif
}

// Wakes one sleeper on `word`. Only the address is used: the word may already be gone, and a
// sleeper on a new word at the same address merely wakes early, which every sleeper allows for.
void WakeWord(std::atomic<int32_t>* word) {
#if defined(_WIN32)
  WakeByAddressSingle(word);
#else
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

}  // namespace

void Parker::Wake(int index) {
  // The parked task may destroy the parker as soon as it sees the index; after the exchange only
  // the word's address is used.
  if (state_.exchange(index, std::memory_order_acq_rel) == kSleeping) WakeWord(&state_);
}

int Parker::Park() {
  for (int i = 0; i < kParkSpins; ++i) {
    const int32_t s = state_.load(std::memory_order_acquire);
    if (s >= 0) return s;
    CpuRelax();
  }
  int32_t s = kWaiting;
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) return s;
  while ((s = state_.load(std::memory_order_acquire)) < 0) WaitWord(&state_, kSleeping);
  return s;
}

void WaitQueue::Push(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->queued = true;
}

void WaitQueue::Remove(WaitNode* n) {
  if (!n->queued) return;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->queued = false;
}

WaitNode* WaitQueue::PopClaimed() {
  while (WaitNode* n = head_) {
    Remove(n);
    if (n->parker->TryClaim()) return n;
  }
  return nullptr;
}

bool WaitOn(std::unique_lock<std::mutex>& lock, WaitQueue& queue, void* elem) {
  Parker parker;
  WaitNode node;
  node.parker = &parker;
  node.elem = elem;
  queue.Push(&node);
  lock.unlock();
  parker.Park();  // the completer has dequeued the node
  return node.ok;
}

uint64_t FastRandom() {
  // xorshift64*, seeded per thread from its identity and the time it first selects.
  thread_local uint64_t state = [] {
    uint64_t seed =
        std::hash<std::thread::id>()(std::this_thread::get_id()) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed | 1;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ULL;
}

namespace {

void UnlockAll(std::mutex** locks, size_t n) {
  for (size_t i = n; i-- > 0;) locks[i]->unlock();
}

}  // namespace

int SelectCases(CaseBase* const* cases, size_t n, int default_index, WaitNode* nodes,
                std::mutex** locks, uint32_t* order) {
  // The cases that can complete at all, in a random order, so that ready cases are picked
  // uniformly.
  size_t active = 0;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i] && cases[i]->Mutex()) order[active++] = static_cast<uint32_t>(i);
  }
  for (size_t i = active; i > 1; --i) {
    std::swap(order[i - 1], order[FastRandom() % i]);
  }

  // Lock every distinct mutex, in address order so that selects never deadlock each other.
  for (size_t j = 0; j < active; ++j) locks[j] = cases[order[j]]->Mutex();
  std::sort(locks, locks + active, std::less<std::mutex*>());
  size_t nlocks = std::unique(locks, locks + active) - locks;
  for (size_t j = 0; j < nlocks; ++j) locks[j]->lock();

  for (size_t j = 0; j < active; ++j) {
    if (cases[order[j]]->TryLocked()) {
      UnlockAll(locks, nlocks);
      return static_cast<int>(order[j]);
    }
  }
  if (default_index >= 0) {
    UnlockAll(locks, nlocks);
    return default_index;
  }

  Parker parker;
  for (size_t j = 0; j < active; ++j) {
    WaitNode& node = nodes[order[j]];
    node.parker = &parker;
    node.index = static_cast<int>(order[j]);
    cases[order[j]]->EnqueueLocked(node);
  }
  UnlockAll(locks, nlocks);

  const int fired = parker.Park();
  // The completer dequeued its own node; take back the others.
  for (size_t j = 0; j < active; ++j) {
    const uint32_t i = order[j];
    if (static_cast<int>(i) == fired) continue;
    std::lock_guard lock(*cases[i]->Mutex());
    cases[i]->DequeueLocked(nodes[i]);
  }
  cases[fired]->Finish(nodes[fired]);
  return fired;
}

}  // namespace qev::base::detail
