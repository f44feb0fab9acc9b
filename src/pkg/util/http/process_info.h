// What the profiling answers read of this process: its command line, its threads and the
// allocator's report. Each may be called from any task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qev::util::http {

// The process's arguments, the program first; empty when the platform does not say.
std::vector<std::string> CommandLine();

struct ThreadInfo {
  int64_t id = 0;
  std::string name;   // control characters replaced by "?"
  std::string state;  // as the system names it ("S (sleeping)"), or empty
};
std::vector<ThreadInfo> Threads();

// The allocator's own statistics as text; empty when it offers none.
std::string AllocatorReport();

}  // namespace qev::util::http
