#include "platform/quic/chunk_queue.h"

#include <algorithm>
#include <cstring>

namespace qev::platform::quic::internal {

namespace {
constexpr size_t kMaxChunk = 64 * 1024;
}

void ChunkQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().end == chunks_.back().cap) {
      Chunk c;
      if (spare_.data && spare_.cap >= next_cap_) {
        c = std::move(spare_);
        c.begin = c.end = 0;
      } else {
        c.cap = next_cap_;
        c.data = std::make_unique_for_overwrite<uint8_t[]>(c.cap);
      }
      next_cap_ = std::min(kMaxChunk, next_cap_ * 2);
      chunks_.push_back(std::move(c));
    }
    Chunk& c = chunks_.back();
    size_t n = std::min(data.size(), c.cap - c.end);
    memcpy(c.data.get() + c.end, data.data(), n);
    c.end += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ChunkQueue::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    Chunk& c = chunks_.front();
    size_t n = std::min(out.size() - done, c.end - c.begin);
    memcpy(out.data() + done, c.data.get() + c.begin, n);
    done += n;
    Drop(n);
  }
  return done;
}

void ChunkQueue::Drop(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Chunk& c = chunks_.front();
    size_t k = std::min(n, c.end - c.begin);
    c.begin += k;
    n -= k;
    if (c.begin == c.end && (c.end == c.cap || chunks_.size() > 1)) {
      if (!spare_.data || spare_.cap < c.cap) spare_ = std::move(c);
      chunks_.pop_front();
    }
  }
  if (size_ == 0 && !chunks_.empty() && chunks_.front().begin == chunks_.front().end) {
    // Reuse the last chunk from its start.
    chunks_.front().begin = chunks_.front().end = 0;
  }
}

size_t ChunkQueue::Peek(size_t from, std::span<const uint8_t>* views, size_t max_views) const {
  size_t filled = 0;
  for (const Chunk& c : chunks_) {
    if (filled == max_views) break;
    size_t len = c.end - c.begin;
    if (from >= len) {
      from -= len;
      continue;
    }
    views[filled++] = {c.data.get() + c.begin + from, len - from};
    from = 0;
  }
  return filled;
}

void ChunkQueue::Clear() {
  chunks_.clear();
  spare_ = Chunk();
  size_ = 0;
}

}  // namespace qev::platform::quic::internal
