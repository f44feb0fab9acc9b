// Datagrams in runs, for the systems' UDP segmentation (one send of several datagrams of one size
// to one peer, the last possibly shorter) and receive coalescing (one receive of several datagrams
// of one peer in one buffer, with their size): which datagrams of a queue can go out as one send,
// and the datagrams of one coalesced buffer, one at a time.
//
// A CoalescedBuffer belongs to one reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qev::base {

// The number of datagrams from the first of `n` that can go out as one segmented send: each as
// long as the first but the last, which may be shorter, each to the first one's peer, at most
// `max_count` of them and `max_bytes` in all; 1 at least when n > 0. `len(i)` gives the length
// of datagram i and `same_peer(i)` whether it goes where datagram 0 goes.
template <class Len, class SamePeer>
size_t SegmentRun(size_t n, Len len, SamePeer same_peer, size_t max_count, size_t max_bytes) {
  if (n == 0) return 0;
  const size_t segment = len(0);
  size_t count = 1;
  size_t bytes = segment;
  while (count < n && count < max_count && len(count - 1) == segment) {
    const size_t next = len(count);
    if (next > segment || next == 0 || bytes + next > max_bytes || !same_peer(count)) break;
    bytes += next;
    count++;
  }
  return count;
}

// The datagrams of one coalesced receive: `segment` bytes each, the last possibly shorter.
class CoalescedBuffer {
 public:
  explicit CoalescedBuffer(size_t capacity) : buf_(capacity) {}

  // The room a receive fills; then Fill says how much it got and in what size.
  std::span<uint8_t> room() { return buf_; }
  // `len` bytes received, in datagrams of `segment` bytes (0: one datagram of `len`).
  void Fill(size_t len, size_t segment) {
    len_ = std::min(len, buf_.size());
    segment_ = segment == 0 ? len_ : segment;
    offset_ = 0;
  }
  bool empty() const { return offset_ >= len_; }
  // Copies the next datagram that fits into `out` and sets `n` to its length; one longer than
  // `out` is dropped, as a truncated datagram is. False when none is left.
  bool Next(std::span<uint8_t> out, size_t* n) {
    while (offset_ < len_) {
      const size_t size = std::min(segment_, len_ - offset_);
      const uint8_t* from = buf_.data() + offset_;
      offset_ += size;
      if (size > out.size()) continue;
      std::memcpy(out.data(), from, size);
      *n = size;
      return true;
    }
    return false;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  size_t segment_ = 0;
  size_t offset_ = 0;
};

}  // namespace qev::base
