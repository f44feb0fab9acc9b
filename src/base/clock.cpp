/*
 * Ties each clock to a timer facility. The real clock reads base::Now and shares one facility
 * across the process, while a fake clock reads its time from the same facility that serves its
 * timers.
 */
#include "base/clock.h"

#include "base/timer_facility.h"

namespace qev::base {

namespace {

class WallClock final : public Clock {
 public:
  Time Now() const override { return base::Now(); }
  std::shared_ptr<detail::TimerFacility> Facility() const override {
    // Made on first use and never destroyed: detached tasks may use it until the process ends.
    static auto* facility =
        new std::shared_ptr<detail::TimerFacility>(detail::TimerFacility::NewReal());
    return *facility;
  }
};

}  // namespace

// WallClock must keep its own override: without it, this call would come back here and recurse
// without end.
std::shared_ptr<detail::TimerFacility> Clock::Facility() const {
  return RealClock().Facility();
}

Clock& RealClock() {
  static auto* clock = new WallClock();
  return *clock;
}

FakeClock::FakeClock(Time start) : facility_(detail::TimerFacility::NewFake(start)) {}

// Others may still hold a share from Facility(), so releasing facility_ alone need not end it;
// hence the explicit Shutdown.
FakeClock::~FakeClock() {
  facility_->Shutdown();
}

Time FakeClock::Now() const {
  return facility_->Now();
}

std::shared_ptr<detail::TimerFacility> FakeClock::Facility() const {
  return facility_;
}

void FakeClock::Advance(Duration d) {
  facility_->Advance(d);
}

void FakeClock::Set(Time t) {
  facility_->Set(t);
}

size_t FakeClock::PendingTimers() const {
  return facility_->Pending();
}

bool FakeClock::BlockUntilWaiters(size_t n, Duration limit) const {
  return facility_->BlockUntilPending(n, limit);
}

size_t FakeClock::RunningCallbacks() const {
  return facility_->RunningCallbacks();
}

bool FakeClock::WaitCallbacks(Duration limit) const {
  return facility_->WaitCallbacks(limit);
}

}  // namespace qev::base
