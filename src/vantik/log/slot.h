// A shared object that may be replaced while other threads read it: the package-level loggers.
//
// Load returns the object in force (a reference of its own, so a replacement cannot free it
// under the reader); Store replaces it. Both are safe from any number of threads at once. A
// mutex guards the pointer: readers hold it only to copy the reference.
#pragma once

#include <memory>
#include <mutex>

#include "base/mutex.h"

namespace qev::vantik::log {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    base::MutexLock lock(mu_);
    return value_;
  }
  void Store(std::shared_ptr<T> value) {
    base::MutexLock lock(mu_);
    value_.swap(value);
    // The previous object is released after the lock, outside the readers' way.
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace qev::vantik::log
