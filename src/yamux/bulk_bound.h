// How much bulk data the send task may hand the connection now (internal to the module).
//
// Game frames share the connection with bulk and wait behind every byte the connection holds:
// its unsent queue and its bytes in flight, which a congestion controller that keeps more in
// flight than the path holds turns into a standing queue in the network. So bulk goes only while
// what the connection holds stays under `gain` times the path's bandwidth-delay product,
// estimated from the connection's own statistics (base::TCPSendProbe): the highest delivery rate
// of the last few round trips times the path's round trip without a queue (or the window's least
// smoothed round trip, when that is at most kQueueSlack longer: what scheduling and delayed
// acknowledgements add on a fast path or a busy host, which would otherwise hold the connection
// to a fraction of its rate). Urgent frames are not bounded.
//
// A standing queue shows as a smoothed round trip that stays above kQueued times the least one
// the connection measured (plus kQueueSlack) through a window: more than the quarter the bound
// lets queue. It may be one left by cross traffic or by a rate that fell, which would stay, as
// what the connection holds keeps it; or the path's round trip may have grown (the least one is
// kept for minutes). Then the bound drains: it lets the connection hold only kDrainGain times the
// rate times the least round trip, so that what is ours of the queue leaves the network, until
// the smoothed round trip is within an eighth (or kQueueSlack) of the least one, or for two
// smoothed round trips at most. The least smoothed round trip seen meanwhile is the path's round
// trip from then on, the product's: the least one when the queue drained, a longer one when it
// stood. The delivery rate and the rounds stand still while draining. A drain comes at most once
// in kDrainEvery; after one that found the queue standing the next waits twice as long as the
// last (up to kDrainMaxEvery), until the rate grows again (cross traffic gone, or a path that
// freed up). Once in kRefreshEvery the bound drains whether or not a queue shows: a connection
// that began behind a standing queue has never measured the path's least round trip. A drain of
// a path without a queue ends within about a round trip.
//
// While the estimate still grows by a quarter or more a round trip (a transfer that starts, a
// path that frees up), the bound is twice the product instead, so the transfer finds the
// path's rate in a few round trips; once it has stopped growing for kRoundsToSettle rounds, the
// bound closes to `gain` times it. That still lets the rate grow by up to `gain` a round where the
// path has room, and puts no more than the gain's share of a product in the path's queue, which
// a game frame waits behind. It never goes below what the connection drains in two hold waits
// (HoldWait: on a fast path the product is less, and the connection would run dry in each wait),
// nor below `floor`, nor above `ceiling`.
//
// Thread-safety: none; whoever writes the connection uses it, under the session's write lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "base/net.h"
#include "base/time.h"

namespace qev::yamux {

class BulkBound {
 public:
  struct Params {
    double gain = 1.25;
    uint64_t floor = 64 * 1024;
    uint64_t ceiling = 32 * 1024 * 1024;
  };
  static constexpr double kGrowingGain = 2.0;
  static constexpr double kGrowth = 1.25;  // a round's growth that counts as growing
  static constexpr int kRoundsToSettle = 3;
  // The delivery rate is the highest of a window of this many least round trips (at least
  // kMinWindow), so a round whose acknowledgements came late does not shrink the bound; the
  // standing queue is the least smoothed round trip of the same window.
  static constexpr int kWindowRounds = 10;
  static constexpr base::Duration kMinWindow = std::chrono::milliseconds(200);
  // A round is at least this long, for paths whose round trip is next to nothing.
  static constexpr base::Duration kMinRound = std::chrono::milliseconds(5);
  // A standing queue: the window's least smoothed round trip above this many times the path's,
  // plus the slack (a queue of a few milliseconds costs nothing; round trips jitter by as much).
  static constexpr double kQueued = 1.5;
  static constexpr base::Duration kQueueSlack = std::chrono::milliseconds(2);
  static constexpr double kDrainGain = 0.5;
  static constexpr base::Duration kDrainEvery = std::chrono::seconds(2);
  static constexpr base::Duration kDrainMaxEvery = std::chrono::seconds(32);
  static constexpr base::Duration kRefreshEvery = std::chrono::seconds(10);

  BulkBound() : BulkBound(Params{}) {}
  explicit BulkBound(Params params) : params_(params) {}

  // The bulk bytes the connection may take now, given its statistics at `now`; unlimited
  // (UINT64_MAX) without statistics or before any round trip is known.
  uint64_t Room(const std::optional<base::TCPSendStats>& stats, base::Time now);
  // The room of the last Room, less the bytes written since (Wrote), while that sample is
  // younger than kSampleAge; nullopt when a fresh one is due. It spares asking the system on
  // every write: meanwhile the connection only drains, so the room is at least this.
  std::optional<uint64_t> Recent(base::Time now) const;
  // Counts bytes handed to the connection.
  void Wrote(uint64_t n) { room_ -= std::min(room_, n); }
  static constexpr base::Duration kSampleAge = std::chrono::milliseconds(1);
  // The bytes the connection may hold, as of the last Room; 0 before any.
  uint64_t Limit() const { return limit_; }
  // The path's round trip, the product's, as of the last Room.
  base::Duration PathRtt() const { return rtt_; }
  // Whether the bound drains a standing queue.
  bool Draining() const { return draining_; }
  // How long the send task waits before it asks for room again while bulk is held: an eighth
  // of the round trip, between kMinHoldWait and kMaxHoldWait. The connection then still holds
  // about (gain - 1/8) times the product, so it does not run dry, and the wait costs no game
  // frame anything: a new frame ends it at once.
  base::Duration HoldWait() const;
  static constexpr base::Duration kMinHoldWait = std::chrono::milliseconds(1);
  static constexpr base::Duration kMaxHoldWait = std::chrono::milliseconds(10);

 private:
  // The highest (or lowest) value of a window of time, kept as two halves of it.
  class Window {
   public:
    explicit Window(bool max) : max_(max) {}
    void Update(uint64_t value, base::Time now, base::Duration span);
    uint64_t Get() const;
    // The time the window has seen values for: at least half its span once it holds two halves.
    bool Full() const { return full_; }

   private:
    bool max_;
    bool full_ = false;
    uint64_t now_ = 0;   // of the current half
    uint64_t prev_ = 0;  // of the half before it
    base::Time half_start_{};
  };

  void Observe(const base::TCPSendStats& stats, base::Time now);
  // Follows the path's round trip from the least one measured and the smoothed one.
  void FollowPath(const base::TCPSendStats& stats, base::Duration srtt);
  // Counts a round when one has passed; true when the estimate grew in it.
  bool CountRound(base::Time now);
  void DrainStep(const base::TCPSendStats& stats, base::Duration srtt, base::Time now);
  // The round trip of the product: the path's, or the window's least smoothed one when that is
  // at most kQueueSlack longer.
  base::Duration ProductRtt() const;
  uint64_t Measure(const std::optional<base::TCPSendStats>& stats, base::Time now);

  const Params params_;
  Window rate_{true};                // delivery rate, bytes per second
  Window srtt_{false};               // smoothed round trip, microseconds
  base::Duration rtt_{};             // the path's round trip: the product's
  base::Duration least_measured_{};  // the connection's least round trip, as last seen
  base::Time last_{};                // of the last sample
  // Rounds: the estimate at the start of the last growth, and rounds since.
  base::Time round_start_{};
  uint64_t grown_from_ = 0;
  int rounds_flat_ = 0;
  // A drain: when it began, how long it may last, the least smoothed round trip meanwhile, the
  // earliest time of the next one and the wait before it.
  bool draining_ = false;
  base::Time drain_start_{};
  base::Duration drain_span_{};
  base::Duration drain_least_{};
  base::Time next_drain_{};
  base::Duration drain_every_ = kDrainEvery;
  base::Time next_refresh_{};  // of the path's round trip
  uint64_t limit_ = 0;
  uint64_t room_ = 0;          // of the last Room, less what was written since
  base::Time room_sampled_{};  // when; zero before any
};

}  // namespace qev::yamux
