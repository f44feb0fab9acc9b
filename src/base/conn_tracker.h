// `Tracker`: what an owner keeps of the connections (or listeners) it must close when it closes:
// a closed flag and the set of those still open, under one lock.
//
// `Track` refuses once `CloseAll` has begun, so that nothing tracked later escapes it.
// `CloseAll` closes outside the lock, so that a `Close` that ends in `Untrack` (the task that
// serves a connection lets go of it) does not wait for it. Safe from any number of tasks.
#pragma once

#include <set>

#include "base/conn.h"
#include "base/mutex.h"

namespace qev::base {

// `Ptr` is a shared pointer to a class with `Close()`.
template <class Ptr>
class Tracker {
 public:
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Adds `p`; false once closed (`p` is then not added: the caller closes it).
  bool Track(const Ptr& p) {
    MutexLock lock(mu_);
    if (closed_) return false;
    live_.insert(p);
    return true;
  }
  void Untrack(const Ptr& p) {
    MutexLock lock(mu_);
    live_.erase(p);
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  // The number tracked now.
  size_t Size() const {
    MutexLock lock(mu_);
    return live_.size();
  }
  // Marks the tracker closed and closes what it holds, which it then forgets. False, closing
  // nothing, when it was closed already.
  bool CloseAll() {
    std::set<Ptr> live;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      closed_ = true;
      live.swap(live_);
    }
    for (const Ptr& p : live) (void)p->Close();  // nothing to do if closing fails
    return true;
  }

 private:
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<Ptr> live_ GUARDED_BY(mu_);
};

using ConnTracker = Tracker<ConnPtr>;

}  // namespace qev::base
