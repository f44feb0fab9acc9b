/*
 * Counts live units under a mutex and ties each counted place to a Slot shared by a ticket and its
 * copies. TryAdmit takes the place, and the Slot's destructor gives it back and then calls the
 * release function.
 */
#include "base/admission.h"

#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "base/task.h"

namespace qev::base {

struct Admission::State {
  State(size_t l, const char* w) : limit(l), what(w), full(Errorf("%d live already", l)) {}
  const size_t limit;
  const char* const what;
  const Error full;  // made once: a refusal allocates nothing new
  Mutex mu;
  size_t live GUARDED_BY(mu) = 0;
  std::function<void()> on_release GUARDED_BY(mu);
};

// One admitted unit; its end gives the place back.
struct Ticket::Slot {
  explicit Slot(std::shared_ptr<Admission::State> s) : state(std::move(s)) {}
  ~Slot() {
    std::function<void()> told;
    {
      MutexLock lock(state->mu);
      --state->live;
      // Copied so that it can run after the lock is gone: it may then call back into the
      // admission, and SetOnRelease may replace it meanwhile.
      told = state->on_release;
    }
    if (told) told();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const std::shared_ptr<Admission::State> state;
};

Admission::Admission(size_t limit, const char* what)
    : state_(std::make_shared<State>(limit, what)) {}

Ticket Admission::TryAdmit() {
  {
    MutexLock lock(state_->mu);
    if (state_->live < state_->limit) {
      ++state_->live;
      lock.Unlock();
      try {
        return Ticket(std::make_shared<Ticket::Slot>(state_));
      } catch (const std::bad_alloc&) {
        // No Slot exists yet to return the place, so it is given back by hand.
        MutexLock again(state_->mu);
        --state_->live;
        throw;
      }
    }
  }
  ReportRefused(state_->what, state_->full);
  return Ticket();
}

size_t Admission::Live() const {
  MutexLock lock(state_->mu);
  return state_->live;
}

size_t Admission::Limit() const {
  return state_->limit;
}

void Admission::SetOnRelease(std::function<void()> fn) {
  MutexLock lock(state_->mu);
  state_->on_release = std::move(fn);
}

}  // namespace qev::base
