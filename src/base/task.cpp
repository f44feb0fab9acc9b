#include "base/task.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/burst.h"
#include "base/format.h"
#include "base/heap.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/timer_resolution.h"

namespace qev::base {

// Makes the handles of started tasks.
struct TaskStarter {
  static Task Make(std::shared_ptr<TaskEnd> end) { return Task(std::move(end)); }
};

struct TaskEnd {
  base::Mutex mu;
  std::condition_variable cv;
  bool ended GUARDED_BY(mu) = false;
  std::shared_ptr<WaitGroup> group;  // set before the task starts
};

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif
#else
constexpr size_t kStackFactor = 1;
#endif

struct LiveTasks {
  base::Mutex mu;
  std::condition_variable ended;
  size_t count GUARDED_BY(mu) = 0;
};

LiveTasks& Live() {
  static LiveTasks* live = new LiveTasks();  // never destroyed: detached tasks may end late
  return *live;
}

void TaskStarted() {
  LiveTasks& live = Live();
  base::MutexLock lock(live.mu);
  ++live.count;
}

void TaskEnded() {
  LiveTasks& live = Live();
  base::MutexLock lock(live.mu);
  --live.count;
  live.ended.notify_all();
}

[[noreturn]] void Fatal(const char* what, const char* detail) {
  std::fprintf(stderr, "fatal: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  std::fflush(stderr);
  std::abort();
}

size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

size_t StackSize(const TaskOptions& options) {
  size_t size = options.stack_size;
  if (size == 0) size = options.small ? kSmallTaskStack : kTaskStack;
  size *= kStackFactor;
  const size_t page = PageSize();
  size = (size + page - 1) / page * page;
#ifdef PTHREAD_STACK_MIN
  const size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
#else
  const size_t min = 64 * 1024;  // the unit in which Windows reserves stacks
#endif
  return size < min ? min : size;
}

// The lowest address of the calling thread's stack; 0 where unknown.
uintptr_t StackLow() {
#ifdef _WIN32
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return static_cast<uintptr_t>(low);
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(addr);
#endif
}

// Gives the pages of the calling thread's stack below the current frame back to the system, as
// the end of a thread does: a thread that waits for its next task keeps what that task touches,
// not the deepest any task before it went. `low` is StackLow().
[[gnu::noinline]] void ReleaseStackBelow(uintptr_t low) {
  constexpr uintptr_t kMargin = 16 * 1024;  // the frames of this call and of the system's
  const uintptr_t page = PageSize();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here < low + kMargin + page) return;
  const uintptr_t end = (here - kMargin) & ~(page - 1);
#ifdef _WIN32
  // Only the committed pages above the guard page: walk up from the reserved bottom.
  uintptr_t begin = low;
  MEMORY_BASIC_INFORMATION info;
  while (begin < end && ::VirtualQuery(reinterpret_cast<void*>(begin), &info, sizeof info) != 0) {
    if (info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD) == 0) break;
    begin = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  if (begin >= end) return;
  void* range = reinterpret_cast<void*>(begin);
  if (::VirtualAlloc(range, end - begin, MEM_RESET, PAGE_READWRITE) != nullptr) {
    ::VirtualUnlock(range, end - begin);  // not locked: this takes the pages out of the working set
  }
#else
  ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
#endif
}

class ThreadPool;
ThreadPool& Threads();

#ifdef _WIN32
using NativeThread = HANDLE;
#else
using NativeThread = pthread_t;
#endif

// A thread that runs tasks one after another: the one it was started for, then, while it waits
// in the idle list, any task of its stack size.
struct Worker {
  NativeThread thread{};  // set before the thread runs a task
  uintptr_t stack_low = 0;
  size_t stack = 0;
  std::function<void()> fn;       // the task to run; empty while idle
  std::shared_ptr<TaskEnd> end;   // that task's end
  const char* purpose = nullptr;  // that task's, for the report of an exception that ends it
  bool stop = false;              // set by EndIdle
  std::condition_variable wake;   // under the pool's mutex
};

void TaskLoop(Worker* w);

#ifdef _WIN32
unsigned __stdcall ThreadMain(void* arg) {
  TaskLoop(static_cast<Worker*>(arg));
  return 0;
}

// Starts w's thread with `stack` bytes of address space reserved for its stack; only the pages
// it touches are committed (the size alone would be the initial commit). 0 or the error.
int StartThread(size_t stack, Worker* w) {
  uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack), ThreadMain, w,
                               CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) return errno != 0 ? errno : EAGAIN;
  w->thread = reinterpret_cast<HANDLE>(h);
  ::ResumeThread(w->thread);
  return 0;
}

void JoinThread(NativeThread t) {
  ::WaitForSingleObject(t, INFINITE);
  ::CloseHandle(t);
}

void DetachThread(NativeThread t) {
  ::CloseHandle(t);
}
#else
void* ThreadMain(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->thread = pthread_self();
  TaskLoop(w);
  return nullptr;
}

int StartThread(size_t stack, Worker* w) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, ThreadMain, w);
  pthread_attr_destroy(&attr);
  return rc;
}

void JoinThread(NativeThread t) {
  pthread_join(t, nullptr);
}

void DetachThread(NativeThread t) {
  pthread_detach(t);
}
#endif

// An exception that ended a task's function, reported as its refusals are.
void ReportEscaped(const char* purpose, std::exception_ptr e);

// The threads the tasks run on. Idle ones wait up to kIdleLimit for a task, at most kMaxIdle at
// once, the most recently used first (its stack is warm).
class ThreadPool {
 public:
  static constexpr size_t kMaxIdle = 64;
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  // Before the first thread: the threads that allocate then share a bounded set of heaps.
  ThreadPool() { LimitHeapArenas(); }

  // Runs fn on an idle thread of its stack size or on a new one, which takes fn and end; the
  // system's error when no thread can be made (fn and end are then left to the caller).
  int Run(size_t stack, const char* purpose, std::function<void()>& fn,
          std::shared_ptr<TaskEnd>& end) {
    {
      base::MutexLock lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        Worker* w = *it;
        if (w->stack != stack) continue;
        idle_.erase(std::next(it).base());
        w->fn = std::move(fn);
        w->end = std::move(end);
        w->purpose = purpose;
        w->wake.notify_one();
        return 0;
      }
    }
    // A new thread's timed waits end on the fine tick, whichever of the process's waiters starts
    // first (a no-op but on Windows).
    EnsureFineTimerResolution();
    auto w = std::make_unique<Worker>();
    w->stack = stack;
    w->fn = std::move(fn);
    w->end = std::move(end);
    w->purpose = purpose;
    int rc = StartThread(stack, w.get());
    if (rc == 0) {
      w.release();  // the thread owns it now
    } else {
      fn = std::move(w->fn);  // the caller drops them
      end = std::move(w->end);
    }
    return rc;
  }

  void EndIdle() {
    std::vector<Worker*> idle;
    {
      base::MutexLock lock(mu_);
      idle.swap(idle_);
      for (Worker* w : idle) {
        w->stop = true;
        w->wake.notify_one();
      }
    }
    for (Worker* w : idle) {
      JoinThread(w->thread);
      delete w;
    }
  }

  static void Loop(Worker* w) {
    w->stack_low = StackLow();
    ThreadPool& pool = Threads();
    for (;;) {
      try {
        w->fn();
      } catch (...) {
        // The task ends here; what it held goes with its function below.
        ReportEscaped(w->purpose, std::current_exception());
      }
      w->fn = nullptr;  // the task and its captures are gone before it counts as ended
      ReleaseStackBelow(w->stack_low);
      std::shared_ptr<TaskEnd> end = std::move(w->end);
      // Idle before the end is told: a test that joins the task and then ends the idle threads
      // finds this one among them.
      const bool idle = pool.Park(w);
      TaskEnded();
      {
        base::MutexLock lock(end->mu);
        end->ended = true;
      }
      end->cv.notify_all();
      if (end->group) end->group->Done();
      end.reset();
      if (!idle || !pool.AwaitTask(w)) break;
    }
  }

 private:
  // Puts w in the idle list; false when the list is full and w is to end.
  bool Park(Worker* w) {
    base::MutexLock lock(mu_);
    if (idle_.size() >= kMaxIdle) {
      DetachThread(w->thread);
      delete w;
      return false;
    }
    idle_.push_back(w);
    return true;
  }

  // Waits for a task; false when w is to end (EndIdle joins it) or has waited too long (it
  // leaves the list and ends on its own).
  bool AwaitTask(Worker* w) {
    base::MutexLock lock(mu_);
    w->wake.wait_for(lock.Native(), kIdleLimit, [&] { return w->fn || w->stop; });
    if (w->fn) return true;
    if (w->stop) return false;
    idle_.erase(std::find(idle_.begin(), idle_.end(), w));
    DetachThread(w->thread);
    delete w;
    return false;
  }

  base::Mutex mu_;
  std::vector<Worker*> idle_ GUARDED_BY(mu_);
};

ThreadPool& Threads() {
  static ThreadPool* pool = new ThreadPool();  // never destroyed: idle threads outlive main
  return *pool;
}

void TaskLoop(Worker* w) {
  ThreadPool::Loop(w);
}

}  // namespace

Task::Task(Task&& other) noexcept = default;
Task& Task::operator=(Task&& other) noexcept = default;
Task::~Task() = default;

void Task::Join() {
  std::shared_ptr<TaskEnd> end = std::move(end_);
  if (!end) return;
  base::MutexLock lock(end->mu);
  end->cv.wait(lock.Native(), [&]() REQUIRES(end->mu) { return end->ended; });
}

void Task::Detach() {
  end_.reset();
}

namespace {

// Starts that TryGo is to fail, set by tests (base/testutil/task_faults.h): after `skip` more
// starts, the next `fail`.
struct FailingStarts {
  std::atomic<bool> armed{false};  // fail > 0; spares the lock to every start of the product
  base::Mutex mu;
  size_t skip GUARDED_BY(mu) = 0;
  size_t fail GUARDED_BY(mu) = 0;
  std::string purpose GUARDED_BY(mu);  // empty: every start counts
};

FailingStarts& Failing() {
  static FailingStarts* failing = new FailingStarts();
  return *failing;
}

bool TakeFailingStart(const char* purpose) {
  FailingStarts& f = Failing();
  if (!f.armed.load(std::memory_order_relaxed)) return false;
  base::MutexLock lock(f.mu);
  if (f.fail == 0) return false;
  if (!f.purpose.empty() && (!purpose || f.purpose != purpose)) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  if (--f.fail == 0) f.armed = false;
  return true;
}

// Where refusals are written instead of stderr, when set.
struct RefusalHook {
  Mutex mu;
  RefusalLog log GUARDED_BY(mu);
};

RefusalHook& RefusalLogHook() {
  static RefusalHook* hook = new RefusalHook();
  return *hook;
}

FailureBurst& Refusals() {
  static FailureBurst* burst = new FailureBurst();  // never destroyed: a summary may be pending
  return *burst;
}

void WriteRefusal(const std::string& line) {
  RefusalLog log;
  {
    RefusalHook& hook = RefusalLogHook();
    base::MutexLock lock(hook.mu);
    log = hook.log;
  }
  if (log) {
    log(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Made before memory runs out.
const Error kErrTaskNoMemory =
    WrapWithText(std::string(kErrTaskStart.Text()) + ": out of memory", kErrTaskStart);
const Error kErrWorkNoMemory = NewError("out of memory");
const Error kErrWorkException = NewError("an exception of unknown type");

Error StartError(int rc) {
  return WrapWithText(std::string(kErrTaskStart.Text()) + ": " + std::strerror(rc), kErrTaskStart);
}

// Starts fn; on failure the error, with fn destroyed and the group told Done. `injectable`: a
// start that tests asked to fail fails.
TaskResult Start(std::function<void()>& fn, TaskOptions& options, bool injectable) {
  std::shared_ptr<WaitGroup> group = std::move(options.group);
  Error err;
  bool counted = false;  // as live
  try {
    if (injectable && TakeFailingStart(options.purpose)) {
      err = StartError(EAGAIN);
    } else {
      auto end = std::make_shared<TaskEnd>();
      end->group = group;
      TaskStarted();
      counted = true;
      std::shared_ptr<TaskEnd> thread_end = end;  // the thread's share
      if (int rc = Threads().Run(StackSize(options), options.purpose, fn, thread_end); rc != 0) {
        err = StartError(rc);
      } else {
        return {TaskStarter::Make(std::move(end)), {}};
      }
    }
  } catch (const std::bad_alloc&) {
    err = kErrTaskNoMemory;
  }
  if (counted) TaskEnded();
  fn = nullptr;  // what it captured goes before the caller hears of the failure
  if (group) group->Done();
  return {Task(), err};
}

}  // namespace

TaskResult TryGo(std::function<void()> fn, TaskOptions options) {
  TaskResult r = Start(fn, options, true);
  if (r.err) ReportRefused(options.purpose, r.err);
  return r;
}

Task Go(std::function<void()> fn, TaskOptions options) {
  TaskResult r = Start(fn, options, false);
  if (r.err) Fatal(r.err.Text().c_str(), nullptr);
  return std::move(r.task);
}

namespace {

// The error that an exception stands for; made without allocating when memory ran out.
Error ErrorOfException(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::bad_alloc&) {
    return kErrWorkNoMemory;
  } catch (const std::exception& ex) {
    try {
      return NewError(Concat({"exception: ", ex.what()}));
    } catch (...) {
      return kErrWorkNoMemory;
    }
  } catch (...) {
    return kErrWorkException;
  }
}

void ReportEscaped(const char* purpose, std::exception_ptr e) {
  ReportRefused(purpose, ErrorOfException(std::move(e)));
}

}  // namespace

bool GuardWork(const char* purpose, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    ReportRefused(purpose, ErrorOfException(std::current_exception()));
    return false;
  }
}

void ReportRefused(const char* purpose, const Error& err) {
  try {
    Refusals().Note(Sprintf("refused a %s: %v", purpose ? purpose : "task", err), WriteRefusal);
  } catch (const std::bad_alloc&) {
    // The report is lost; the refusal itself stands.
  }
}

RefusalLog SetRefusalLog(RefusalLog log) {
  RefusalHook& hook = RefusalLogHook();
  base::MutexLock lock(hook.mu);
  return std::exchange(hook.log, std::move(log));
}

namespace testutil {

// Declared in base/testutil/task_faults.h, for tests only.
void FailTaskStarts(size_t n, size_t after);
void FailTaskStartsFor(const char* purpose, size_t n, size_t after);
void FailTaskStartsFor(const char* purpose, size_t n, size_t after) {
  FailingStarts& f = Failing();
  base::MutexLock lock(f.mu);
  f.skip = after;
  f.fail = n;
  f.purpose = purpose ? purpose : "";
  f.armed = n > 0;
}
void FailTaskStarts(size_t n, size_t after) {
  FailTaskStartsFor(nullptr, n, after);
}

}  // namespace testutil

size_t LiveTaskCount() {
  LiveTasks& live = Live();
  base::MutexLock lock(live.mu);
  return live.count;
}

void EndIdleThreads() {
  Threads().EndIdle();
}

bool WaitLiveTaskCount(size_t count, Duration limit) {
  LiveTasks& live = Live();
  base::MutexLock lock(live.mu);
  return live.ended.wait_for(lock.Native(), limit,
                             [&]() REQUIRES(live.mu) { return live.count <= count; });
}

}  // namespace qev::base
