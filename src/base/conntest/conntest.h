// The conformance suite of the `Conn` contract (conn.h), for any stream kind.
//
// A kind registers the suite once, at namespace scope of one of its test files:
//
//   QEV_CONN_CONFORMANCE(Tcp, MakeTcpPair);
//   QEV_CONN_CONFORMANCE(MuxStream, MakeStreamPair,
//                        {.deadline_text = "i/o deadline reached",
//                         .local_close_ends_reads = false});
//
// which adds the tests "ConnConformance/<Name>.<Check>" to the test binary. The factory makes a
// fresh pair of connected ends for every test (a fresh pair for each call); `Rules` states where
// the kind departs from the default contract, and the checks that do not apply are left out.
//
// The checks: echo both ways; a large transfer in both directions at once, with deadlines set
// concurrently; a passed deadline fails at once, also a call already blocked, and a cleared one
// lets data flow again; Close wakes blocked calls, is idempotent and safe from several threads
// at once, and never closes a resource that is no longer its own; use after close fails; the
// peer's close gives the data written before it, then end of stream (`kEOF` itself).
//
// Blocked calls are watched by a watchdog (Rules::watchdog); no check asserts a duration.
#pragma once

#include <functional>
#include <string>

#include "base/conn.h"
#include "base/duration.h"

namespace qev::base::conntest {

// A factory may skip the running test (GTEST_SKIP in a function of its own) where the kind is
// missing, and return an empty pair.
struct Pair {
  ConnPtr a;
  ConnPtr b;
  // Releases what the pair needs besides the two ends (a listener, a session); may be empty.
  std::function<void()> stop;
};
using PairFactory = std::function<Pair()>;

struct Rules {
  // The text of the kind's deadline error (contained in Text()); the error reports a time-out.
  std::string deadline_text = "i/o timeout";
  // Whether the kind has deadlines at all (the setters fail otherwise) and Close.
  bool has_deadlines = true;
  bool has_close = true;
  // Whether a passed write deadline fails a write that need not wait; a kind whose write
  // deadline counts only while a write waits (for flow-control window, say) sets false.
  bool passed_write_deadline_fails_at_once = true;
  // Whether a local Close ends reads: a Read blocked on the end returns, later ones fail.
  bool local_close_ends_reads = true;
  // What calls return after a local Close (matched with Is); empty: any error.
  Error closed_error = kErrClosed;
  // Whether the peer's Close gives end of stream to a reader once the data is drained.
  bool peer_close_gives_eof = true;
  // Whether a large Write blocks while the peer reads nothing (flow control, or a synchronous
  // pipe); a kind that buffers without bound sets false.
  bool write_blocks_when_peer_idle = true;
  // Bytes sent each way in the large transfer.
  size_t transfer_bytes = 8u << 20;
  // How long a blocked call may take to return once it must (generous: a hang, not a speed).
  Duration watchdog = std::chrono::seconds(30);
};

// Adds the suite for one kind; returns true so it can initialise a namespace-scope constant.
bool Register(const std::string& name, PairFactory make, Rules rules = {});

}  // namespace qev::base::conntest

#define QEV_CONN_CONFORMANCE(Name, ...)                            \
  [[maybe_unused]] static const bool qev_conn_conformance_##Name = \
      ::qev::base::conntest::Register(#Name, __VA_ARGS__)
