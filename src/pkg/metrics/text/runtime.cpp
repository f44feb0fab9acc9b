// The runtime collector: this process's memory figures in the shape of a garbage-collected
// runtime's statistics (22 memory families, a pause summary and four gauges). Figures without a
// counterpart here (collections, allocation counts, allocator caches) read 0.
#include <algorithm>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "base/task.h"
#include "pkg/metrics/text/process_stats.h"
#include "pkg/metrics/text/text.h"

namespace qev::metrics::text {

namespace {

// The figures that the collector reads, among those the platform offers, and where each sits.
struct memorySamples {
  // The three members go together: names[i] is read into values[i], and index maps that name to i.
  // Names and index stay fixed once built; values is replaced on each snapshot.
  std::vector<std::string> names;
  std::map<std::string, size_t> index;
  std::vector<uint64_t> values;

  // A name that the platform does not offer has no index entry and gives 0. For an offered name,
  // values must have been filled from names before, or the access runs past the end.
  uint64_t get(const char* name) const {
    auto it = index.find(name);
    return it == index.end() ? 0 : values[it->second];
  }
};

// Guards both the first build of memSamples and the values that each snapshot overwrites, since
// several scrapes may run the collector at once.
base::Mutex memMu;
std::unique_ptr<memorySamples> memSamples GUARDED_BY(memMu);  // built on first use

std::unique_ptr<memorySamples> newMemorySamples() {
  static const char* const wanted[] = {kHeapInUse,    kHeapFree, kHeapMapped,
                                       kHeapReleased, kResident, kThreads};
  auto m = std::make_unique<memorySamples>();
  std::vector<std::string> offered = offeredFigures();
  for (const char* name : wanted) {
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
    // The slot is the length before the name is appended. Skipped names leave no gap: where only
    // kResident and kThreads are offered, they get slots 0 and 1.
    m->index[name] = m->names.size();
    m->names.emplace_back(name);
  }
  return m;
}

// The memory statistics in the runtime's terms.
struct memStats {
  double Alloc, TotalAlloc, BuckHashSys, Frees, GCSys, HeapAlloc, HeapIdle, HeapInuse, HeapObjects,
      HeapReleased, HeapSys, Lookups, Mallocs, MCacheInuse, MCacheSys, MSpanInuse, MSpanSys, NextGC,
      OtherSys, StackInuse, StackSys, Sys;
  double threads;
};

// Derives the rows from the raw figures. With 30 bytes in use, 10 free, none released and 50
// resident, HeapSys is 40, OtherSys is 10 and Sys is 50.
memStats memStatsFromRM(const memorySamples& m) {
  // Value-initialised, so a field that is not assigned below, such as GCSys or StackInuse, reads 0
  // and can still take part in the sums.
  memStats s{};
  double in_use = static_cast<double>(m.get(kHeapInUse));
  double free_bytes = static_cast<double>(m.get(kHeapFree));
  s.Alloc = s.HeapAlloc = in_use;
  s.HeapReleased = static_cast<double>(m.get(kHeapReleased));
  s.HeapInuse = s.HeapAlloc;  // no reserved-but-unoccupied figure here
  // Released bytes count as idle too, which keeps HeapIdle at or above HeapReleased.
  s.HeapIdle = free_bytes + s.HeapReleased;
  s.HeapSys = s.HeapIdle + s.HeapInuse;
  s.MCacheSys = s.MCacheInuse;
  s.MSpanSys = s.MSpanInuse;
  s.StackSys = s.StackInuse;
  // What the process holds beyond the heap and the stacks counts as other system memory.
  double resident = static_cast<double>(m.get(kResident));
  // Heap memory need not be resident, so the difference can fall below zero. With HeapSys at 40
  // and 35 resident it would be -5; the clamp makes it 0, and Sys is then 40, more than the
  // resident size.
  s.OtherSys = std::max(0.0, resident - s.HeapSys - s.StackSys - s.MCacheSys - s.MSpanSys);
  // Comes last because it adds up the rows derived above; the exported parts must sum to this
  // total.
  s.Sys = s.HeapSys + s.StackSys + s.MCacheSys + s.MSpanSys + s.BuckHashSys + s.GCSys + s.OtherSys;
  s.threads = static_cast<double>(m.get(kThreads));
  return s;
}

memStats memStatsSnapshot() {
  // Held until the result is computed, so that another scrape cannot replace values between the
  // read and the derivation. The caller gets a copy and needs no lock.
  base::MutexLock lock(memMu);
  if (!memSamples) memSamples = newMemorySamples();
  memSamples->values = readFigures(memSamples->names);
  return memStatsFromRM(*memSamples);
}

// Builds a family with a single unlabelled sample. The sample's name stays empty, so encode writes
// the family's name. Despite the function's name, passing kCounter as `typ` makes a counter.
family gauge(std::string name, std::string help, double v, metricType typ = kGauge) {
  return family{std::move(name), std::move(help), typ, {sample{{}, {}, v}}};
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// gcc.
std::string toolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#elif defined(_MSC_VER)
  return "msvc " + std::to_string(_MSC_FULL_VER);
#else
  return "unknown";
#endif
}

// Runs on every scrape. All memory rows and the thread count come from one snapshot, so the sums
// between them hold within a scrape. The order of families here does not matter, as gather sorts
// them by name.
std::vector<family> runtimeFamilies() {
  memStats s = memStatsSnapshot();
  const std::string p = "qevc_memstats_";
  std::vector<family> out = {
      gauge(p + "alloc_bytes", "Number of bytes allocated and still in use.", s.Alloc),
      gauge(p + "alloc_bytes_total", "Total number of bytes allocated, even if freed.",
            s.TotalAlloc, kCounter),
      gauge(p + "buck_hash_sys_bytes", "Number of bytes used by the profiling bucket hash table.",
            s.BuckHashSys),
      gauge(p + "frees_total", "Total number of frees.", s.Frees, kCounter),
      gauge(p + "gc_sys_bytes", "Number of bytes used for collector metadata.", s.GCSys),
      gauge(p + "heap_alloc_bytes", "Number of heap bytes allocated and still in use.",
            s.HeapAlloc),
      gauge(p + "heap_idle_bytes", "Number of heap bytes waiting to be used.", s.HeapIdle),
      gauge(p + "heap_inuse_bytes", "Number of heap bytes that are in use.", s.HeapInuse),
      gauge(p + "heap_objects", "Number of allocated objects.", s.HeapObjects),
      gauge(p + "heap_released_bytes", "Number of heap bytes released to the operating system.",
            s.HeapReleased),
      gauge(p + "heap_sys_bytes", "Number of heap bytes obtained from the system.", s.HeapSys),
      gauge(p + "lookups_total", "Total number of pointer lookups.", s.Lookups, kCounter),
      gauge(p + "mallocs_total", "Total number of allocations.", s.Mallocs, kCounter),
      gauge(p + "mcache_inuse_bytes", "Number of bytes in use by the allocator's caches.",
            s.MCacheInuse),
      gauge(p + "mcache_sys_bytes",
            "Number of bytes obtained from the system for the allocator's caches.", s.MCacheSys),
      gauge(p + "mspan_inuse_bytes", "Number of bytes in use by the allocator's span records.",
            s.MSpanInuse),
      gauge(p + "mspan_sys_bytes", "Number of bytes obtained from the system for span records.",
            s.MSpanSys),
      gauge(p + "next_gc_bytes", "Heap size in bytes at which the next collection takes place.",
            s.NextGC),
      gauge(p + "other_sys_bytes", "Number of bytes used for other system allocations.",
            s.OtherSys),
      gauge(p + "stack_inuse_bytes", "Number of bytes in use by the stack allocator.",
            s.StackInuse),
      gauge(p + "stack_sys_bytes",
            "Number of bytes obtained from the system for the stack allocator.", s.StackSys),
      gauge(p + "sys_bytes", "Number of bytes obtained from the system.", s.Sys),
  };

  // This runtime does not collect garbage: every pause figure reads 0.
  family pauses{"qevc_gc_duration_seconds",
                "A summary of the pause duration of collection cycles.",
                kSummary,
                {}};
  // Samples are written in the order they are added, because only families get sorted; the
  // quantiles therefore have to be listed in ascending order.
  for (const char* q : {"0", "0.25", "0.5", "0.75", "1"}) {
    pauses.samples.push_back(sample{{}, {label{"quantile", q}}, 0});
  }
  // These two need full names, since an empty one would repeat the family's own. They are built
  // from pauses.name before pauses is moved from.
  pauses.samples.push_back(sample{pauses.name + "_sum", {}, 0});
  pauses.samples.push_back(sample{pauses.name + "_count", {}, 0});
  out.push_back(std::move(pauses));

  // Never reports less than 1, even when the live count is 0.
  out.push_back(gauge("qevc_tasks", "Number of tasks that currently exist.",
                      static_cast<double>(std::max<size_t>(1, base::LiveTaskCount()))));
  // The information sits in the label; the value is a constant 1.
  family info{"qevc_info",
              "Information about the toolchain that built the program.",
              kGauge,
              {sample{{}, {label{"version", toolchainVersion()}}, 1}}};
  out.push_back(std::move(info));
  out.push_back(
      gauge(p + "last_gc_time_seconds", "Number of seconds since 1970 of the last collection.", 0));
  out.push_back(gauge("qevc_threads", "Number of operating-system threads created.", s.threads));
  return out;
}

}  // namespace

// Stores the function, not its result, so the figures are read anew on each scrape.
void Registry::RegisterRuntime() {
  Register(runtimeFamilies);
}

}  // namespace qev::metrics::text
