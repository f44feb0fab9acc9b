#include "base/task.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace qev::base {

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
  std::mutex mu;
  std::condition_variable ended;
  size_t count = 0;
};

LiveTasks& Live() {
  static LiveTasks* live = new LiveTasks();  // never destroyed: detached tasks may end late
  return *live;
}

void TaskStarted() {
  std::lock_guard lock(Live().mu);
  ++Live().count;
}

void TaskEnded() {
  LiveTasks& live = Live();
  std::lock_guard lock(live.mu);
  --live.count;
  live.ended.notify_all();
}

[[noreturn]] void Fatal(const char* what, const char* detail) {
  std::fprintf(stderr, "fatal: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  std::fflush(stderr);
  std::abort();
}

void* RunTask(void* arg) {
  {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    try {
      (*fn)();
    } catch (const std::exception& e) {
      Fatal("task ended by an uncaught exception", e.what());
    } catch (...) {
      Fatal("task ended by an uncaught exception of unknown type", nullptr);
    }
  }  // fn and its captures are gone before the task counts as ended
  TaskEnded();
  return nullptr;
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
  if (size == 0 && options.small) size = kSmallTaskStack;
  if (size == 0) return 0;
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

}  // namespace

Task::Task(Task&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (joinable_) Detach();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Task::~Task() {
  if (joinable_) Detach();
}

void Task::Join() {
  if (!joinable_) return;
  joinable_ = false;
  int rc = pthread_join(thread_, nullptr);
  if (rc != 0) Fatal("cannot join a task", std::strerror(rc));
}

void Task::Detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(thread_);
}

Task Go(std::function<void()> fn, TaskOptions options) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (size_t size = StackSize(options); size != 0) {
    int rc = pthread_attr_setstacksize(&attr, size);
    if (rc != 0) Fatal("cannot set the stack size of a task", std::strerror(rc));
  }
  auto* arg = new std::function<void()>(std::move(fn));
  TaskStarted();
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunTask, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) Fatal("cannot start a task", std::strerror(rc));
  return Task(thread);
}

size_t LiveTaskCount() {
  std::lock_guard lock(Live().mu);
  return Live().count;
}

bool WaitLiveTaskCount(size_t count, Duration limit) {
  LiveTasks& live = Live();
  std::unique_lock lock(live.mu);
  return live.ended.wait_for(lock, limit, [&] { return live.count <= count; });
}

}  // namespace qev::base
