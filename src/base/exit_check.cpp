/*
 * Decides at compile time whether the exit waits for tasks, and lets leftover tasks turn a zero
 * exit code into 1.
 */
#include "base/exit_check.h"

#include <cstdio>

#include "base/task.h"

namespace qev::base {

bool ChecksTasksAtExit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // The nested condition keeps __has_feature(...) away from preprocessors that lack it and could
  // not parse the call.
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

int CheckTasksAtExit(int code, Duration limit) {
  if (!ChecksTasksAtExit()) return code;
  if (WaitLiveTaskCount(0, limit)) return code;
  std::fprintf(stderr, "fatal: %zu tasks still running at exit\n", LiveTaskCount());
  std::fflush(stderr);
  return code != 0 ? code : 1;
}

}  // namespace qev::base
