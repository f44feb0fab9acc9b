#include "vantik/pool/buf.h"
#include "base/mutex.h"

#include <array>
#include <utility>

namespace qev::vantik::pool {
namespace {

// Idle bytes one class or one Buffer keeps at most; buffers given back beyond it are freed.
constexpr size_t kMaxIdleBytes = 4 << 20;

class ClassPool {
 public:
  // A pooled buffer (any capacity), or an empty vector when there is none.
  std::vector<uint8_t> Take() {
    base::MutexLock lock(mu_);
    if (free_.empty()) return {};
    std::vector<uint8_t> buf = std::move(free_.back());
    free_.pop_back();
    idle_bytes_ -= buf.capacity();
    return buf;
  }

  void Give(std::vector<uint8_t> buf) {
    // Stored at full length, so that a later Get shortens it without clearing anything.
    buf.resize(buf.capacity());
    base::MutexLock lock(mu_);
    if (idle_bytes_ + buf.capacity() > kMaxIdleBytes) return;
    idle_bytes_ += buf.capacity();
    free_.push_back(std::move(buf));
  }

 private:
  base::Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
  size_t idle_bytes_ GUARDED_BY(mu_) = 0;
};

std::array<ClassPool, 5>& Classes() {
  static auto* classes = new std::array<ClassPool, 5>();  // lives for the whole process
  return *classes;
}

}  // namespace

int BufClass(size_t n) {
  if (n >= 16384) return 1;
  if (n >= 5120) return 2;
  if (n >= 2048) return 3;
  if (n >= 1024) return 4;
  return 5;
}

std::vector<uint8_t> GetBuf(size_t size) {
  std::vector<uint8_t> buf = Classes()[BufClass(size) - 1].Take();
  if (buf.capacity() == 0 || buf.capacity() < size) return std::vector<uint8_t>(size);
  buf.resize(size);  // shorter than the stored length: nothing is cleared
  return buf;
}

void PutBuf(std::vector<uint8_t> buf) {
  Classes()[BufClass(buf.capacity()) - 1].Give(std::move(buf));
}

std::vector<uint8_t> Buffer::Get() {
  {
    base::MutexLock lock(mu_);
    if (!free_.empty()) {
      std::vector<uint8_t> buf = std::move(free_.back());
      free_.pop_back();
      return buf;
    }
  }
  return std::vector<uint8_t>(size_);
}

void Buffer::Put(std::vector<uint8_t> buf) {
  if (buf.capacity() != size_) return;
  buf.resize(size_);
  base::MutexLock lock(mu_);
  if ((free_.size() + 1) * size_ > kMaxIdleBytes) return;
  free_.push_back(std::move(buf));
}

std::shared_ptr<Buffer> NewBuffer(size_t size) {
  return std::make_shared<Buffer>(size);
}

}  // namespace qev::vantik::pool
