/*
 * Serves reads from one buffer that is refilled only when empty, and holds back an error that came
 * with data until that data is consumed.
 */
#include "yamux/bufreader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qev::yamux {

void BufReader::Fill() {
  r_ = w_ = 0;
  base::IoResult got = src_.Read(std::span(buf_.get(), kSize));
  w_ = got.n;
  err_ = got.err;
}

base::IoResult BufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (r_ == w_) {
    // The exchange clears the error, so it is reported once and a later call asks the source
    // again.
    if (err_) return {0, std::exchange(err_, {})};
    if (p.size() >= kSize) return src_.Read(p);
    Fill();
    // Nothing arrived: return even without an error, instead of looping.
    if (r_ == w_) return {0, std::exchange(err_, {})};
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.get() + r_, n);
  r_ += n;
  return {n, {}};
}

base::IoResult BufReader::Discard(size_t n) {
  size_t dropped = 0;
  while (dropped < n) {
    if (r_ == w_) {
      if (err_) return {dropped, std::exchange(err_, {})};
      Fill();
      if (r_ == w_) return {dropped, std::exchange(err_, {})};
    }
    size_t k = std::min(n - dropped, w_ - r_);
    r_ += k;
    dropped += k;
  }
  return {dropped, {}};
}

}  // namespace qev::yamux
