#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "pkg/metrics/text/process_stats.h"

// Under a sanitizer the sanitizer's allocator serves every allocation; it reports its own figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEV_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's allocator statistics.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
extern "C" size_t __sanitizer_get_unmapped_bytes();
#endif

namespace qev::metrics::text {

namespace {

// The value of a "Name:   value kB" line of /proc/self/status, in the line's unit (kB lines in
// bytes); 0 when the line is missing.
uint64_t procStatus(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t value = 0;
  size_t key_len = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, key_len) != 0 || line[key_len] != ':') continue;
    unsigned long long v = 0;
    char unit[8] = {0};
    int got = std::sscanf(line + key_len + 1, "%llu %7s", &v, unit);
    if (got >= 1) value = got == 2 && std::strcmp(unit, "kB") == 0 ? v * 1024 : v;
    break;
  }
  std::fclose(f);
  return value;
}

}  // namespace

std::vector<std::string> offeredFigures() {
#if defined(QEV_SANITIZER_ALLOCATOR)
  return {kHeapInUse, kHeapFree, kHeapReleased, kResident, kThreads};
#elif defined(__GLIBC__)
  return {kHeapInUse, kHeapFree, kHeapMapped, kResident, kThreads};
#else
  return {kResident, kThreads};
#endif
}

std::vector<uint64_t> readFigures(const std::vector<std::string>& names) {
#if !defined(QEV_SANITIZER_ALLOCATOR) && defined(__GLIBC__)
  struct mallinfo2 mi = mallinfo2();
#endif
  std::vector<uint64_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    uint64_t v = 0;
#if defined(QEV_SANITIZER_ALLOCATOR)
    if (name == kHeapInUse) v = __sanitizer_get_current_allocated_bytes();
    if (name == kHeapFree) v = __sanitizer_get_free_bytes();
    if (name == kHeapReleased) v = __sanitizer_get_unmapped_bytes();
#elif defined(__GLIBC__)
    if (name == kHeapInUse) v = mi.uordblks + mi.hblkhd;
    if (name == kHeapFree) v = mi.fordblks;
    if (name == kHeapMapped) v = mi.hblkhd;
#endif
    if (name == kResident) v = procStatus("VmRSS");
    if (name == kThreads) v = procStatus("Threads");
    out.push_back(v);
  }
  return out;
}

}  // namespace qev::metrics::text
