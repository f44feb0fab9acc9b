// Reusable byte buffers: five size classes shared by the whole process, and pools of buffers of
// one fixed size.
//
// `GetBuf(n)` returns a buffer of length n from the class that n falls in; `PutBuf` gives a
// buffer back to the class of its capacity:
//
//   class 1: 16384 or more    class 2: 5120 to 16383    class 3: 2048 to 5119
//   class 4: 1024 to 2047     class 5: below 1024
//
// A class never makes buffers itself; a pooled buffer too small for the length asked is dropped
// and a new zeroed one of exactly that length is made. Reused buffers keep their old contents:
// callers read only what they have written. A buffer belongs to its caller from Get to Put and
// must not be touched after Put. Each class keeps at most a few MiB of idle buffers; nothing may
// depend on reuse.
//
// `Buffer` is a pool of buffers that all have the size given to `NewBuffer`; it makes a zeroed
// one when it is empty.
//
// Every function and `Buffer` are safe from any number of tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace qev::vantik::pool {

// The class (1 to 5) of a length asked for or a capacity given back.
int BufClass(size_t n);

std::vector<uint8_t> GetBuf(size_t size);
void PutBuf(std::vector<uint8_t> buf);

class Buffer {
 public:
  explicit Buffer(size_t size) : size_(size) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A buffer of the pool's size.
  std::vector<uint8_t> Get();
  // Gives a buffer back; one of another capacity is dropped.
  void Put(std::vector<uint8_t> buf);

 private:
  const size_t size_;
  base::Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
};

std::shared_ptr<Buffer> NewBuffer(size_t size);

}  // namespace qev::vantik::pool
