// Whether a UDP peer has gone, judged from the system's reports that it refused our datagrams
// (an ICMP port-unreachable on a connected socket: ECONNREFUSED on POSIX systems, WSAECONNRESET
// on Windows). A peer that stopped or was killed without a word is learned of this way in well
// under a second while we still send to it, rather than after a keep-alive's time-out.
//
// One report proves little: it may answer a datagram sent in a moment's outage (a route that
// flapped, a firewall reloaded), or be forged. So the peer counts as gone only once reports keep
// coming with nothing from the peer in between: at least kReports of them, kSpanMs or more
// between the first and the last. A peer that answers even once (any datagram from its address:
// its port is open) starts the count again, so a transient error never ends a session that is
// alive, and an idle session, which sends nothing, gathers no reports at all.
//
// Not thread-safe: its owner calls it under its own lock. Times are the caller's monotonic
// milliseconds.
#pragma once

#include <cstdint>

namespace qev::base {

class PeerRefusals {
 public:
  static constexpr int kReports = 3;
  static constexpr uint64_t kSpanMs = 250;

  // A datagram arrived from the peer.
  void Heard() { count_ = 0; }
  // The system reported a refusal at `now_ms`; true once the peer counts as gone.
  bool Refused(uint64_t now_ms) {
    if (count_++ == 0) first_ms_ = now_ms;
    return count_ >= kReports && now_ms - first_ms_ >= kSpanMs;
  }

 private:
  int count_ = 0;          // reports since the peer was last heard
  uint64_t first_ms_ = 0;  // when the first of them came
};

}  // namespace qev::base
