#include "base/burst.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace qev::base {

struct FailureBurst::State : std::enable_shared_from_this<State> {
  State(Duration i, Clock* c) : interval(i), clock(c) {}

  // The summary of the failures counted since the last report, if any. Starts the next interval
  // when it gives one.
  std::optional<std::pair<std::string, Report>> TakeSummaryLocked(Time now) REQUIRES(mu) {
    if (suppressed == 0) return std::nullopt;
    std::string line = Sprintf("%s (%d %s since the last report)", last_text, suppressed,
                               suppressed == 1 ? "time" : "times");
    suppressed = 0;
    reported_at = now;
    return std::make_pair(std::move(line), std::exchange(last_report, nullptr));
  }

  void Flush() EXCLUDES(mu) {
    std::optional<std::pair<std::string, Report>> summary;
    {
      base::MutexLock lock(mu);
      timer_armed = false;
      summary = TakeSummaryLocked(ClockOrReal(clock).Now());
    }
    if (summary && summary->second) summary->second(summary->first);
  }

  const Duration interval;
  Clock* const clock;
  base::Mutex mu;
  bool reported GUARDED_BY(mu) = false;    // once any report was made
  Time reported_at GUARDED_BY(mu);         // of the last report
  uint64_t suppressed GUARDED_BY(mu) = 0;  // failures counted since then, not yet reported
  std::string last_text GUARDED_BY(mu);    // of the last one counted
  Report last_report GUARDED_BY(mu);       // given with it
  bool timer_armed GUARDED_BY(mu) = false;
};

FailureBurst::FailureBurst(Duration interval, Clock* clock)
    : state_(std::make_shared<State>(interval, clock)) {}

FailureBurst::~FailureBurst() = default;

void FailureBurst::Note(std::string text, Report report) {
  State& s = *state_;
  std::optional<std::pair<std::string, Report>> now_report;
  {
    base::MutexLock lock(s.mu);
    const Time now = ClockOrReal(s.clock).Now();
    const bool interval_over = !s.reported || now - s.reported_at >= s.interval;
    if (interval_over && s.suppressed == 0) {
      // A new burst: this failure is its first line.
      s.reported = true;
      s.reported_at = now;
      now_report.emplace(std::move(text), std::move(report));
    } else {
      // The last failure counted gives the summary its text and its report function.
      ++s.suppressed;
      s.last_text = std::move(text);
      s.last_report = std::move(report);
      if (interval_over) {
        now_report = s.TakeSummaryLocked(now);
      } else if (!s.timer_armed) {
        s.timer_armed = true;
        AfterFunc(
            s.reported_at + s.interval - now, [st = s.shared_from_this()] { st->Flush(); }, s.clock,
            CallbackKind::kNonBlocking);
      }
    }
  }
  if (now_report && now_report->second) now_report->second(now_report->first);
}

}  // namespace qev::base
