// Test support: a program-wide logger like the launcher's (caller field on, callerSkip 1, here at
// trace level) that writes to a recorder at a fixed fake time. Header-only; for tests only.
#pragma once

#include <memory>

#include "base/clock.h"
#include "pkg/util/log/log.h"
#include "vantik/log/logtest.h"

namespace qev::util::log::logtest {

// Installs the capturing logger while it lives, then puts the previous one back.
class CapturedDefaultLogger {
 public:
  explicit CapturedDefaultLogger(base::Time now) : clock_(now), previous_(DefaultLogger()) {
    vantik::log::logtest::UseUtc();
    namespace vlog = vantik::log;
    SetDefaultLogger(vlog::New(vlog::WithOutput(out_), vlog::WithClock(&clock_),
                               vlog::WithCaller(true), vlog::AddCallerSkip(1),
                               vlog::WithLevel(vlog::kTraceLevel)));
  }
  ~CapturedDefaultLogger() { SetDefaultLogger(previous_); }
  CapturedDefaultLogger(const CapturedDefaultLogger&) = delete;
  CapturedDefaultLogger& operator=(const CapturedDefaultLogger&) = delete;

  vantik::log::logtest::Recorder& out() { return *out_; }

 private:
  std::shared_ptr<vantik::log::logtest::Recorder> out_ =
      std::make_shared<vantik::log::logtest::Recorder>();
  base::FakeClock clock_;
  std::shared_ptr<vantik::log::Logger> previous_;
};

}  // namespace qev::util::log::logtest
