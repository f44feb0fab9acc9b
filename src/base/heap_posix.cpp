#include <malloc.h>

#include <mutex>

#include "base/heap.h"

namespace qev::base {

namespace {
// Blocks from this size on are served by mmap and unmapped when freed; a heap's free top beyond
// the trim threshold goes back at once. Twice glibc's starting values, so that the data path's
// buffers below 256 KiB (the TLS read-ahead, the multiplexer's batches) stay in the heap and
// cost no system call each time.
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 256 * 1024;
}  // namespace

void SetUpHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __GLIBC__
    // Setting either threshold also stops glibc from raising them as blocks are freed.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
  });
  LimitHeapArenas();
}

void LimitHeapArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, kHeapArenas);
#endif
  });
}

namespace heap_internal {
void Release() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
}  // namespace heap_internal

}  // namespace qev::base
