// Test support for code that logs: an output that records every write, and the time zone that
// tests read time stamps in. Header-only; for tests only.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "base/mutex.h"

namespace qev::vantik::log::logtest {

// Keeps every Write call as one record, and notes whether two calls ever overlapped.
class Recorder : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    {
      base::MutexLock lock(mu_);
      writes_.emplace_back(base::AsString(data));
    }
    active_.fetch_sub(1);
    return {data.size(), base::Error()};
  }

  std::vector<std::string> writes() const {
    base::MutexLock lock(mu_);
    return writes_;
  }
  std::string last() const {
    base::MutexLock lock(mu_);
    return writes_.empty() ? "" : writes_.back();
  }
  bool overlapped() const { return overlapped_; }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
};

// Makes local time UTC for the rest of the process, so that time stamps read as written.
inline bool UseUtc() {
#ifdef _WIN32
  _putenv_s("TZ", "UTC");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  return true;
}

}  // namespace qev::vantik::log::logtest
