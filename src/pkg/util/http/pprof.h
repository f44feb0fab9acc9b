// Profiling answers, as this platform offers them. C++ has no runtime profiler, so the answers
// are the process's own figures where it has them and "not supported" (501) otherwise:
//   - index: a page that links every route below;
//   - cmdline: the command line, arguments separated by NUL bytes, with the values of -key and
//     -token (any dash count, "=value" or the next argument) replaced by "<redacted>";
//   - heap, allocs: the allocator's own report (glibc's malloc_info XML) where there is one;
//   - tasks: the number of live tasks and every thread of the process with its name and state;
//   - threadcreate: the number of operating-system threads;
//   - symbol: "num_symbols: 0" (no symbol lookup);
//   - profile (CPU), trace, block, mutex: 501.
// Every handler is safe from any number of requests at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace qev::util::http {

// The named profiles, in route order; "tasks" is the task-stack profile.
inline constexpr const char* kPprofProfiles[] = {"allocs", "block", "tasks",
                                                 "heap",   "mutex", "threadcreate"};

// The index at "/debug/pprof/" exactly; for a longer path, the profile named by its last element
// (404 "Unknown profile" for a name that is not one).
platform::http::HandlerPtr PprofIndex();
platform::http::HandlerPtr PprofNamed(std::string name);
platform::http::HandlerPtr PprofCmdline();
platform::http::HandlerPtr PprofProfile();
platform::http::HandlerPtr PprofSymbol();
platform::http::HandlerPtr PprofTrace();

// `args` with the values of -key and -token replaced by "<redacted>".
std::vector<std::string> RedactCommandLine(std::vector<std::string> args);

}  // namespace qev::util::http
