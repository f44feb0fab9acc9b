// The figures of this process that the runtime collector reports, read from the platform: the
// allocator's statistics, the process's memory and its threads. A figure that the platform does
// not offer is absent from `offered` and reads as 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qev::metrics::text {

// Figure names.
inline constexpr const char* kHeapInUse = "heap/in-use";       // allocated and not freed
inline constexpr const char* kHeapFree = "heap/free";          // held by the allocator, free
inline constexpr const char* kHeapMapped = "heap/mapped";      // large blocks mapped one by one
inline constexpr const char* kHeapReleased = "heap/released";  // returned to the system
inline constexpr const char* kResident = "process/resident";   // resident memory of the process
inline constexpr const char* kThreads = "process/threads";     // operating-system threads

// The names of the figures this platform offers.
std::vector<std::string> offeredFigures();
// Reads every figure named in `names` (each must be offered) in one call, in that order.
std::vector<uint64_t> readFigures(const std::vector<std::string>& names);

}  // namespace qev::metrics::text
