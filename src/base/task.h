// Tasks: the OS threads of the system.
//
// `Go(fn)` starts fn on a thread of its own and returns its handle. The owner either joins it
// (`Join`) or detaches it (`Detach`, or simply dropping the handle) and waits for it another way (a
// WaitGroup or a DoneSignal): no task may outlive what it uses. Tasks that may be many (work
// connections, copy tasks) are started with `TaskOptions{.small = true}` and get a small stack.
// A task started with a `group` is told to that WaitGroup once it has ended: the group waits for
// tasks it cannot hold handles of.
//
// A thread whose task has ended waits a while for the next task of the same stack size before it
// ends itself, so that a connection's short tasks cost no thread start each. A task sees nothing
// of the one before it but its thread's thread-local variables.
//
// An exception that escapes fn ends the process with a message naming it. A thread that `Go`
// cannot create ends the process too: `Go` is for tasks that nothing can go on without (those of
// start-up, of one session). A task started for an outside connection or event is started with
// `TryGo`, which returns an error instead (no thread, or no memory for one): its caller refuses
// that one connection or event and the process goes on. A refused start is reported through the
// refusal log (`SetRefusalLog`; standard error by default), a line per burst, not per refusal;
// `RefuseOnBadAlloc` makes a connection's work that runs out of memory a refusal of the same
// kind.
//
// `LiveTaskCount()` counts the tasks started by Go or TryGo that have not ended yet (a task has
// ended once fn and everything it captured are destroyed), so tests can check that nothing leaks;
// `EndIdleThreads()` ends the waiting threads, for tests that count what the process holds.
// All functions are safe from any number of tasks at once; a `Task` handle belongs to one owner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace qev::base {

// The stack of a small task. Builds with sanitizers make every stack size chosen here four times
// as large, since instrumented frames are larger.
inline constexpr size_t kSmallTaskStack = 256 * 1024;

class WaitGroup;

struct TaskOptions {
  bool small = false;     // a small stack (kSmallTaskStack) unless stack_size is given
  size_t stack_size = 0;  // bytes; 0: the default (the system's, or the small size)
  // Told Done once the task has ended and no longer counts as live; the caller Adds.
  std::shared_ptr<WaitGroup> group;
  // What the task is for, as the report of a refused start names it ("work connection").
  const char* purpose = nullptr;
};

// The error of a task that cannot start; its text names the cause ("cannot start a task:
// Resource temporarily unavailable").
inline const Error kErrTaskStart = NewError("cannot start a task");

struct TaskResult;

struct TaskEnd;  // whether a task has ended (task.cpp)

class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  // Detaches a task that was neither joined nor detached.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool Joinable() const { return end_ != nullptr; }
  // Waits until the task has ended. Not from the task itself.
  void Join();
  // Lets the task run on its own.
  void Detach();

 private:
  friend struct TaskStarter;
  explicit Task(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
  std::shared_ptr<TaskEnd> end_;  // shared with the thread that runs the task
};

struct [[nodiscard]] TaskResult {
  Task task;  // not joinable when err is set
  Error err;
};

// Starts fn on a task of its own; ends the process when it cannot.
Task Go(std::function<void()> fn, TaskOptions options = {});

// Starts fn on a task of its own, or returns why it cannot (an error that Is kErrTaskStart):
// then fn has been destroyed without running, options.group has been told Done (the caller's
// Add is balanced), and the refusal has been reported (naming options.purpose).
TaskResult TryGo(std::function<void()> fn, TaskOptions options = {});

// Runs fn, the work of one outside connection or event. When fn runs out of memory
// (std::bad_alloc), the failure is reported like a refused start of a task for `purpose` and
// false is returned: the caller closes what fn was serving and goes on.
bool RefuseOnBadAlloc(const char* purpose, const std::function<void()>& fn);

// Reports that the work for `purpose` was refused because of `err`, through the refusal log,
// at most a line per burst (base/burst.h).
void ReportRefused(const char* purpose, const Error& err);

// Sets where refusals are reported (a log line of warning level); an empty function restores
// standard error. Returns the function that was in force.
using RefusalLog = std::function<void(const std::string& line)>;
RefusalLog SetRefusalLog(RefusalLog log);

// The number of tasks started by Go or TryGo that have not ended.
size_t LiveTaskCount();

// Ends the threads that wait for a next task and waits until they are gone (their handles closed
// on Windows). Threads of tasks that still run are not touched.
void EndIdleThreads();

// Waits until at most `count` tasks are live or `limit` of real time has passed (a watchdog for
// tests). True when they are.
bool WaitLiveTaskCount(size_t count, Duration limit = std::chrono::seconds(30));

}  // namespace qev::base
