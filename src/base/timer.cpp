/*
 * Makes timers and tickers as thin handles that pass arming and disarming on to a clock's
 * facility. The free functions create a fresh entry, wrap it in a handle and arm it through Reset.
 * The last argument of Arm separates the kinds: zero for a timer, the period for a ticker.
 */
#include "base/timer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/timer_facility.h"

namespace qev::base {

Timer::Timer() : Timer(RealClock().Facility(), std::make_shared<detail::TimerEntry>()) {}

// ch_ must read the member entry_, as the parameter is empty after the move; this relies on entry_
// being declared before ch_.
Timer::Timer(std::shared_ptr<detail::TimerFacility> facility,
             std::shared_ptr<detail::TimerEntry> entry)
    : facility_(std::move(facility)), entry_(std::move(entry)), ch_(entry_->ch) {}

bool Timer::Stop() {
  return facility_->Disarm(*entry_);
}

bool Timer::Reset(Duration d) {
  return facility_->Arm(entry_, d, Duration::zero());
}

Ticker::Ticker(std::shared_ptr<detail::TimerFacility> facility,
               std::shared_ptr<detail::TimerEntry> entry)
    : facility_(std::move(facility)), entry_(std::move(entry)), ch_(entry_->ch) {}

void Ticker::Stop() {
  facility_->Disarm(*entry_);
}

namespace {

void CheckPeriod(Duration d) {
  if (d <= Duration::zero()) {
    std::fprintf(stderr, "fatal: a ticker needs a positive period, got %lld ns\n",
                 static_cast<long long>(d.count()));
    std::abort();
  }
}

}  // namespace

void Ticker::Reset(Duration d) {
  CheckPeriod(d);
  facility_->Arm(entry_, d, d);
}

Timer NewTimer(Duration d, Clock* clock) {
  Timer t(ClockOrReal(clock).Facility(), std::make_shared<detail::TimerEntry>());
  t.Reset(d);
  return t;
}

Ticker NewTicker(Duration d, Clock* clock) {
  CheckPeriod(d);
  Ticker t(ClockOrReal(clock).Facility(), std::make_shared<detail::TimerEntry>());
  t.Reset(d);
  return t;
}

Timer AfterFunc(Duration d, std::function<void()> fn, Clock* clock, CallbackKind kind) {
  auto entry = std::make_shared<detail::TimerEntry>();
  // The callback and its kind are set before Reset, since the entry may fire as soon as it is
  // armed.
  entry->fn = std::move(fn);
  entry->kind = kind;
  Timer t(ClockOrReal(clock).Facility(), std::move(entry));
  t.Reset(d);
  return t;
}

}  // namespace qev::base
