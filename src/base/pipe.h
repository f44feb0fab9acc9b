// An in-memory, synchronous, full-duplex connection.
//
// `NewPipe()` returns the two ends of a pipe: what one end writes, the other reads. There is no
// buffer: a Write blocks until readers on the other end have taken every byte (one write may
// feed several reads), so tests can see exactly when data was consumed.
//
// Both ends are `Conn`s with deadlines and close, addressed as network "pipe", text "pipe".
// A deadline error is `kErrTimeout`. After an end is closed, its own calls fail with
// `kErrClosedPipe`; the other end reads `kEOF` and its writes fail with `kErrClosedPipe`.
// Close is idempotent and always succeeds. The two ends may be used and dropped in any order
// from any threads; the usual one reader and one writer per end apply.
#pragma once

#include <utility>

#include "base/conn.h"

namespace qev::base {

std::pair<ConnPtr, ConnPtr> NewPipe();

}  // namespace qev::base
