// Tasks: the OS threads of the system.
//
// `Go(fn)` starts fn on a thread of its own and returns its handle. The owner either joins it
// (`Join`) or detaches it (`Detach`, or simply dropping the handle) and waits for it another way (a
// WaitGroup or a DoneSignal): no task may outlive what it uses. A task started with a `group` is
// told to that WaitGroup once it has ended: the group waits for tasks it cannot hold handles of.
//
// Every task's thread reserves a stack of a size chosen here, never the system's default (8 MiB
// on Linux): `kTaskStack` by default, `kSmallTaskStack` for the tasks that may be many (work
// connections, copies, the tasks of one proxy or visitor), which are started with
// `TaskOptions{.small = true}`. The sizes come from the deepest stack each kind of work reaches
// (bench/task_stack.cpp measures it), with a margin: a configuration parsed at the parsers'
// nesting bounds (TOML 256, YAML 2000, JSON 1000 levels) reaches about 330 KiB and runs only on
// default tasks (a reload of the admin API parses on its connection's task); a TLS handshake with
// a fresh RSA key, a name lookup or a request of a plugin's HTTP server stay within some tens of
// KiB. On Windows the size is reserved, not committed: a thread commits its pages as it touches
// them. The first task start also bounds the C library's heap arenas (base/heap.h), so that the
// threads that allocate share a few heaps rather than reserving 64 MiB each.
//
// A thread whose task has ended waits a while for the next task of the same stack size before it
// ends itself (at most 64 wait, each for up to 10 s, their stack pages given back), so that a
// connection's short tasks cost no thread start each. A task sees nothing of the one before it but
// its thread's thread-local variables.
//
// An exception that escapes fn ends fn's task, never the process: it is reported through the
// refusal log (a line per burst, naming the task's purpose and the exception). An owner whose
// task must not just stop (one that a session cannot go on without) catches in fn itself and
// ends what depends on the task; `GuardWork` does that for one piece of work.
//
// A thread that `Go` cannot create ends the process: `Go` is for the tasks of a program's start,
// which nothing can go on without. Every other task is started with `TryGo`, which returns an
// error instead (no thread, or no memory for one): its caller refuses that one connection or
// event, or ends the session or start that needed the task, and the process goes on. A refused
// start is reported through the refusal log (`SetRefusalLog`; standard error by default), a line
// per burst, not per refusal.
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

// The stacks of a small and of any other task. Builds with sanitizers make every stack size chosen
// here four times as large, since instrumented frames are larger.
inline constexpr size_t kSmallTaskStack = 256 * 1024;
inline constexpr size_t kTaskStack = 1024 * 1024;

class WaitGroup;

struct TaskOptions {
  bool small = false;     // a small stack (kSmallTaskStack) unless stack_size is given
  size_t stack_size = 0;  // bytes; 0: kTaskStack, or kSmallTaskStack when small
  // Told Done once the task has ended and no longer counts as live; the caller Adds.
  std::shared_ptr<WaitGroup> group;
  // What the task is for, as the reports of a refused start or an escaped exception name it
  // ("work connection").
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

// Runs fn, one piece of work (of an outside connection or event, of a session's task). When an
// exception escapes fn (out of memory, or any other), the failure is reported like a refused
// start of a task for `purpose` ("refused a work connection: out of memory") and false is
// returned: the caller closes what fn was serving, or ends what needed it, and goes on.
bool GuardWork(const char* purpose, const std::function<void()>& fn);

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
