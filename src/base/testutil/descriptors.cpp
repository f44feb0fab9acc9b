#include "base/testutil/descriptors.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#endif

#include "base/task.h"

namespace qev::base::testutil {

size_t OpenDescriptors() {
  // Threads left waiting for a next task are no one's: on Windows each holds a handle.
  EndIdleThreads();
#ifdef _WIN32
  DWORD handles = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? handles : 0;
#else
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
#endif
}

}  // namespace qev::base::testutil
