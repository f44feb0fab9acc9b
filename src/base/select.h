// Select: wait for the first of several channel operations and done signals.
//
//   std::optional<Frame> frame;
//   switch (base::Select(base::RecvCase(frames, &frame), base::DoneCase(ctx.Done()),
//                        base::RecvCase(timer.C()))) {
//     case 0: ...  // a frame (or nullopt: the channel is closed and drained)
//     case 1: ...  // the context ended
//     case 2: ...  // the time-out
//   }
//
// `Select` returns the position of the case that completed. When several are ready it picks one
// of them uniformly at random. With a `DefaultCase()` among the cases it never blocks: the
// default's position is returned when no other case is ready. Without one it blocks until a case
// completes (for ever when no case ever can). A blocked select costs no CPU: it registers itself
// with every channel and signal of its cases and sleeps until one of them completes it.
//
// The case kinds: `RecvCase` and `SendCase` (chan.h), `DoneCase` (signal.h), `DefaultCase`.
// Cases are temporaries of the `Select` call; the channels and signals they name are held by
// reference count for the duration of the call.
//
// Everything in namespace `detail` is the machinery shared by the case kinds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace qev::base {

namespace detail {

// A blocked task. The first party that claims it completes its operation and wakes it.
//
// The wake-up is one atomic exchange, plus a call into the kernel only when the parked task
// already sleeps there; the woken task never has to take a lock that its waker still holds.
class Parker {
 public:
  // True for the first caller only; a task is completed by one case at most.
  bool TryClaim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // Wakes the parked task after a successful claim; it returns `index` (>= 0). The parker may be
  // gone as soon as this returns.
  void Wake(int index);
  // Blocks until woken; returns the index given to Wake.
  int Park();

 private:
  static constexpr int32_t kWaiting = -1;   // not woken yet; the task may still be spinning
  static constexpr int32_t kSleeping = -2;  // not woken yet; the task sleeps in the kernel

  std::atomic<bool> claimed_{false};
  std::atomic<int32_t> state_{kWaiting};  // the index given to Wake once woken
};

// One registration of a blocked operation with a channel or signal.
struct WaitNode {
  Parker* parker = nullptr;
  int index = 0;         // the case position reported to the parker
  void* elem = nullptr;  // send: the value to move from; receive: the std::optional to fill
  bool ok = false;       // set by the completer: a value was received / the value was sent
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool queued = false;
};

// An intrusive FIFO of wait nodes, guarded by the owner's mutex.
class WaitQueue {
 public:
  bool Empty() const { return head_ == nullptr; }
  void Push(WaitNode* n);
  // Removes `n` when it is still queued.
  void Remove(WaitNode* n);
  // Dequeues nodes until one whose parker it claims; nodes of parkers claimed elsewhere are
  // dropped. Returns nullptr when none is left.
  WaitNode* PopClaimed();

  // Dequeues every node and calls fn on each one it claims.
  template <class F>
  void DrainClaimed(F&& fn) {
    while (WaitNode* n = PopClaimed()) fn(n);
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Blocks the calling task in `queue` (whose owner's mutex `lock` holds) until another party
// completes its operation on `elem`; returns the node's outcome. Unlocks `lock`.
bool WaitOn(std::unique_lock<std::mutex>& lock, WaitQueue& queue, void* elem);

// The interface of one case of a select.
class CaseBase {
 public:
  // The mutex of the channel or signal, or nullptr for a case that can never complete.
  virtual std::mutex* Mutex() = 0;
  // With the mutex held: completes the operation now if it would not block.
  virtual bool TryLocked() = 0;
  // With the mutex held: registers `n` as a waiter (sets n.elem as the kind needs).
  virtual void EnqueueLocked(WaitNode& n) = 0;
  // With the mutex held: removes `n` if it is still registered.
  virtual void DequeueLocked(WaitNode& n) = 0;
  // After the case was completed by another party: reports the outcome.
  virtual void Finish(const WaitNode& n) { (void)n; }

 protected:
  ~CaseBase() = default;
};

// Runs a select over `cases` (nullptr entries are skipped). default_index < 0: no default case.
// `nodes`, `locks` and `order` are scratch arrays of `n` elements each.
int SelectCases(CaseBase* const* cases, size_t n, int default_index, WaitNode* nodes,
                std::mutex** locks, uint32_t* order);

// A fast thread-local pseudo-random number, for the order in which cases are polled. Separate
// from the injectable source (random.h) so that selects never consume a test's scripted values.
uint64_t FastRandom();

}  // namespace detail

// The case of a select that is taken when no other case is ready.
struct DefaultCase {};

namespace detail {

template <class C>
CaseBase* AsCase(C& c) {
  if constexpr (std::is_same_v<std::remove_cvref_t<C>, DefaultCase>) {
    return nullptr;
  } else {
    static_assert(std::is_base_of_v<CaseBase, std::remove_cvref_t<C>>, "not a select case");
    return &c;
  }
}

template <class... Cases>
constexpr int DefaultIndex() {
  constexpr bool is_default[] = {std::is_same_v<std::remove_cvref_t<Cases>, DefaultCase>...};
  int found = -1;
  for (int i = 0; i < static_cast<int>(sizeof...(Cases)); ++i) {
    if (is_default[i]) found = i;
  }
  return found;
}

template <class... Cases>
constexpr int DefaultCount() {
  return (0 + ... + (std::is_same_v<std::remove_cvref_t<Cases>, DefaultCase> ? 1 : 0));
}

}  // namespace detail

// Waits for the first case that completes and returns its position among the arguments.
template <class... Cases>
int Select(Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "a select needs at least one case");
  static_assert(detail::DefaultCount<Cases...>() <= 1, "a select has at most one default case");
  constexpr size_t n = sizeof...(Cases);
  detail::CaseBase* list[n] = {detail::AsCase(cases)...};
  detail::WaitNode nodes[n];
  std::mutex* locks[n];
  uint32_t order[n];
  return detail::SelectCases(list, n, detail::DefaultIndex<Cases...>(), nodes, locks, order);
}

}  // namespace qev::base
