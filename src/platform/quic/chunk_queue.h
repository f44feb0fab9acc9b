// A byte queue in chunks that never move: bytes appended at the back keep their address until
// they are dropped from the front. Stream send buffers rely on this, since the QUIC library keeps
// pointers to sent bytes until the peer acknowledges them. Chunks grow from 4 KiB to 64 KiB, so
// a stream that carries little costs little.
//
// Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace qev::platform::quic::internal {

class ChunkQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes from the front and drops them; returns the count.
  size_t Read(std::span<uint8_t> out);
  // Drops up to n bytes from the front.
  void Drop(size_t n);
  // Views of the bytes from position `from` (counted from the front) to the end, at most
  // `max_views` of them; returns how many were filled.
  size_t Peek(size_t from, std::span<const uint8_t>* views, size_t max_views) const;
  void Clear();

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;
    size_t begin = 0;  // first live byte
    size_t end = 0;    // one past the last byte written
  };
  std::deque<Chunk> chunks_;
  Chunk spare_;  // the last full chunk dropped, kept for the next append
  size_t size_ = 0;
  size_t next_cap_ = 4096;
};

}  // namespace qev::platform::quic::internal
