// Which data frames of a stream go ahead of bulk (internal to the module).
//
// A data frame is urgent when its stream is marked urgent (base::UrgentConn: the datagrams of a
// UDP work connection, whatever their size), or when it is small (at most kSmallBody bytes) and
// its stream has lately written no faster than game traffic does: every data byte the stream
// writes is taken from a bucket of kBurst bytes that refills at kRate, and a small frame is
// urgent only while the bucket holds it. So requests, replies and game frames go first, while a
// stream that moves bulk in small frames (compressed data, a sender that writes a little at a
// time) is bulk like one that writes large frames. Frames without a body (window updates, opens,
// closes, pings) are never bulk; the send task decides that, not this class.
//
// Thread-safety: none; a stream's writer uses it under the stream's send lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace qev::yamux {

class WriteClass {
 public:
  // A frame of a stream that is not marked urgent is urgent only up to this many body bytes.
  static constexpr size_t kSmallBody = 4096;
  // The rate a stream may write at and stay urgent (2 Mbit/s, well above a game's), in bytes per
  // second, and the burst it may write beyond that rate.
  static constexpr double kRate = 256.0 * 1024;
  static constexpr double kBurst = 128.0 * 1024;

  // Whether a data frame of `n` body bytes that a stream writes at `now` is bulk, `marked` when
  // the stream is marked urgent. Takes the frame's bytes from the bucket.
  bool Bulk(size_t n, base::Time now, bool marked);

 private:
  double tokens_ = kBurst;
  base::Time refilled_{};  // zero before the first frame
};

}  // namespace qev::yamux
