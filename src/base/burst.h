// Reports of a failure that may come in bursts (a thousand connections refused within a second),
// without a line per failure.
//
// `Note` reports the first failure of a burst at once. Failures that follow within `interval` of
// that report are only counted; once the interval has passed, one summary line gives their
// count and the last of them, reported by the failure that comes after the interval or, when
// none comes, by a timer of the clock. The next failure after a summary's interval starts a new
// burst.
//
//   static base::FailureBurst& burst = *new base::FailureBurst();
//   burst.Note(text, [logger](const std::string& line) { logger->Warnf("%s", line); });
//
// A report function is called without the burst's lock, on the noting task or on the clock's
// timer thread (so it must be short and must not block: a log line); the one given with the
// last counted failure reports the summary, so it must hold what it uses. A pending summary is
// still reported after the FailureBurst is destroyed. Safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"

namespace qev::base {

class FailureBurst {
 public:
  using Report = std::function<void(const std::string& line)>;

  // The clock must outlive the burst and its pending summary; nullptr is the real clock.
  explicit FailureBurst(Duration interval = std::chrono::seconds(5), Clock* clock = nullptr);
  ~FailureBurst();
  FailureBurst(const FailureBurst&) = delete;
  FailureBurst& operator=(const FailureBurst&) = delete;

  // Counts one failure described by `text`: reports it as it stands when it starts a burst,
  // else as part of a later summary, "<text> (N times since the last report)", where the text
  // is that of the last failure counted.
  void Note(std::string text, Report report);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qev::base
