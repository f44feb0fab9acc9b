/*
 * Keeps idle Snappy readers and writers in two process-wide free lists. Get takes the one given
 * back last and resets it onto the new stream, or makes one when the list is empty; Put passes
 * ownership to the list.
 */
#include "vantik/pool/snappy.h"
#include "base/mutex.h"

#include <mutex>
#include <vector>

namespace qev::vantik::pool {
namespace {

// Idle readers or writers kept per pool.
constexpr size_t kMaxIdle = 16;

template <class T>
class FreeList {
 public:
  std::unique_ptr<T> Take() {
    base::MutexLock lock(mu_);
    if (free_.empty()) return nullptr;
    std::unique_ptr<T> v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void Give(std::unique_ptr<T> v) {
    if (!v) return;
    base::MutexLock lock(mu_);
    // With 16 already idle, v is not stored and is freed as the call ends.
    if (free_.size() < kMaxIdle) free_.push_back(std::move(v));
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<T>> free_ GUARDED_BY(mu_);
};

FreeList<platform::snappy::Reader>& Readers() {
  static auto* list = new FreeList<platform::snappy::Reader>();  // lives for the whole process
  return *list;
}

FreeList<platform::snappy::Writer>& Writers() {
  // Not deleted, so code running at process exit can still give writers back.
  static auto* list = new FreeList<platform::snappy::Writer>();
  return *list;
}

}  // namespace

std::unique_ptr<platform::snappy::Reader> GetSnappyReader(base::Reader* r) {
  std::unique_ptr<platform::snappy::Reader> reader = Readers().Take();
  if (!reader) return std::make_unique<platform::snappy::Reader>(r);
  // Put leaves the old stream's state in place; without this the reader would carry on with it.
  reader->Reset(r);
  return reader;
}

void PutSnappyReader(std::unique_ptr<platform::snappy::Reader> r) {
  Readers().Give(std::move(r));
}

std::unique_ptr<platform::snappy::Writer> GetSnappyWriter(base::Writer* w) {
  std::unique_ptr<platform::snappy::Writer> writer = Writers().Take();
  if (!writer) return std::make_unique<platform::snappy::Writer>(w);
  writer->Reset(w);
  return writer;
}

void PutSnappyWriter(std::unique_ptr<platform::snappy::Writer> w) {
  Writers().Give(std::move(w));
}

}  // namespace qev::vantik::pool
