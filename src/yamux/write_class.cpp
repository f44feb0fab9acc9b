/*
 * Decides bulk or urgent per frame by refilling a token bucket, testing it, then charging it.
 */
#include "yamux/write_class.h"

#include <algorithm>
#include <chrono>

namespace qev::yamux {

bool WriteClass::Bulk(size_t n, base::Time now, bool marked) {
  if (marked) return false;
  if (!base::IsZero(refilled_) && now > refilled_) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(kBurst, tokens_ + seconds * kRate);
  }
  refilled_ = now;
  const double bytes = static_cast<double>(n);
  const bool urgent = n <= kSmallBody && bytes <= tokens_;
  // Bulk frames pay too, but debt stops at zero: after 200000 bytes, a 4096-byte frame fits again
  // in 1/64 s.
  tokens_ = std::max(0.0, tokens_ - bytes);
  return !urgent;
}

}  // namespace qev::yamux
