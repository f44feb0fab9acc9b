/*
 * Takes both figures straight from the system: the working set from one query per readFigures
 * call, the thread count from a walk over a snapshot made each time that name comes up.
 */
#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

#include "pkg/metrics/text/process_stats.h"

namespace qev::metrics::text {

namespace {

uint64_t threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  DWORD pid = GetCurrentProcessId();
  uint64_t n = 0;
  THREADENTRY32 te;
  // Thread32First fails unless dwSize already holds the structure's size.
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    // The snapshot lists the threads of all processes, whatever process id it was given.
    if (te.th32OwnerProcessID == pid) ++n;
  }
  CloseHandle(snap);
  return n;
}

}  // namespace

std::vector<std::string> offeredFigures() {
  return {kResident, kThreads};
}

std::vector<uint64_t> readFigures(const std::vector<std::string>& names) {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                          sizeof pmc);
  std::vector<uint64_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    uint64_t v = 0;
    if (name == kResident) v = pmc.WorkingSetSize;
    if (name == kThreads) v = threadCount();
    out.push_back(v);
  }
  return out;
}

}  // namespace qev::metrics::text
