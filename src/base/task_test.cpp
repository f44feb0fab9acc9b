#include "base/task.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/sync.h"
#include "base/testutil/task_faults.h"
#include "base/testutil/watchdog.h"
#ifdef _WIN32
#include "base/testutil/wine.h"
#endif
#include "base/timer.h"

namespace qev::base {
namespace {

using std::chrono::seconds;

// The size of the calling thread's stack: on Windows what is reserved for it.
size_t OwnStackSize() {
#ifdef _WIN32
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return static_cast<size_t>(high - low);
#else
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
#endif
}

// The live tasks of this test, once tasks that earlier tests detached have had time to end.
size_t QuietTaskCount() {
  WaitLiveTaskCount(0, seconds(2));
  return LiveTaskCount();
}

// What a waiting thread holds of the process: on Linux a thread, on Windows its handle.
size_t ThreadsHeld() {
#ifdef _WIN32
  DWORD handles = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? handles : 0;
#else
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
#endif
}

TEST(TaskTest, JoinWaitsAndTheCountReturns) {
  const size_t before = QuietTaskCount();
  DoneSignal release;
  std::atomic<bool> ran{false};
  Task t = Go([&] {
    release.Wait();
    ran = true;
  });
  EXPECT_TRUE(t.Joinable());
  EXPECT_EQ(LiveTaskCount(), before + 1);
  release.Close();
  t.Join();
  EXPECT_FALSE(t.Joinable());
  EXPECT_TRUE(ran);
  EXPECT_EQ(LiveTaskCount(), before);

  // A detached task (a dropped handle) still counts until it ends.
  DoneSignal release2;
  Go([release2] { release2.Wait(); });
  EXPECT_EQ(LiveTaskCount(), before + 1);
  EXPECT_FALSE(WaitLiveTaskCount(before, std::chrono::milliseconds(1)));
  release2.Close();
  EXPECT_TRUE(WaitLiveTaskCount(before));
}

// The stack is at least what was asked for, and a task's stack is never the system's default
// (8 MiB on Linux) but one of ours. (Sanitizer builds quadruple it, and the C library may hand
// out a cached stack up to four times the size asked for.)
TEST(TaskTest, StackSizes) {
  struct Case {
    const char* name;
    TaskOptions options;
    size_t at_least, at_most;
  };
  const Case cases[] = {
      {"small", {.small = true}, kSmallTaskStack, 16 * kSmallTaskStack},
      {"default", {}, kTaskStack, 16 * kTaskStack},
      {"given", {.stack_size = 192 * 1024}, 192 * 1024, 16 * 192 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t size = 0;
    Go([&] { size = OwnStackSize(); }, c.options).Join();
    EXPECT_GE(size, c.at_least);
    EXPECT_LE(size, c.at_most);
  }
}

#ifdef _WIN32
// On Windows a task's stack is reserved, and only what it touches is committed: thousands of idle
// tasks commit some pages each, not their whole stacks.
TEST(TaskTest, StackIsReservedNotCommitted) {
  QEV_SKIP_UNDER_WINE(
      "stacks that commit as they grow (it commits every stack, of 1 MiB at least)");
  size_t committed = 0;
  Go(
      [&] {
        ULONG_PTR low = 0, high = 0;
        ::GetCurrentThreadStackLimits(&low, &high);
        MEMORY_BASIC_INFORMATION info;
        for (ULONG_PTR at = low; at < high; at += info.RegionSize) {
          if (::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
          if (info.State == MEM_COMMIT) committed += info.RegionSize;
        }
      },
      {.small = true})
      .Join();
  EXPECT_GT(committed, 0u);
  EXPECT_LT(committed, kSmallTaskStack / 2);
}
#endif

// A task that has ended leaves its thread to the next task of the same stack size and to no
// other; EndIdleThreads ends the threads left waiting.
TEST(TaskTest, EndedTasksLeaveTheirThreadsToTheNext) {
  // The thread a task ran on, and how many tasks that thread has run.
  struct Ran {
    std::thread::id thread;
    int tasks = 0;
  };
  auto run = [](TaskOptions options) {
    thread_local int tasks_here = 0;
    Ran ran;
    Go([&] { ran = {std::this_thread::get_id(), ++tasks_here}; }, options).Join();
    return ran;
  };
  const Ran first = run({.small = true});
  const Ran second = run({.small = true});
  EXPECT_EQ(second.thread, first.thread);
  EXPECT_EQ(second.tasks, first.tasks + 1) << "a task saw the thread-locals of another thread";
  EXPECT_NE(run({.stack_size = 320 * 1024}).thread, first.thread);
  EXPECT_EQ(run({.small = true}).thread, first.thread);

  const size_t held = ThreadsHeld();  // 0 where the system does not tell (Wine's handle count)
  EndIdleThreads();
  if (held != 0) {
    EXPECT_LE(ThreadsHeld() + 2, held) << "the two waiting threads are still there";
  }
  EXPECT_EQ(run({.small = true}).tasks, 1) << "an ended thread ran a task";
}

#ifdef __linux__
// A thread that waits for its next task has given back the stack pages its task touched: a
// long-lived task that takes the thread later holds only what it touches itself.
TEST(TaskTest, WaitingThreadGivesBackTheStackItsTaskTouched) {
  constexpr size_t kDeep = 128 * 1024;
  uintptr_t deepest = 0;
  Go(
      [&] {
        volatile char frame[kDeep];
        for (size_t i = 0; i < kDeep; i += 256) frame[i] = 1;
        deepest = reinterpret_cast<uintptr_t>(&frame[0]);
      },
      {.small = true})
      .Join();
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (deepest + page - 1) & ~(page - 1);
  std::vector<unsigned char> resident(kDeep / 2 / page);  // the deeper half of the frame
  ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), resident.size() * page, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; }),
            0);
}
#endif

// A task's group hears of its end once it no longer counts as live: a group's Wait leaves no
// task of it behind.
TEST(TaskTest, GroupIsToldOnceTheTaskHasEnded) {
  const size_t before = QuietTaskCount();
  auto group = std::make_shared<WaitGroup>();
  for (int i = 0; i < 50; ++i) {
    group->Add(1);
    Go([] {}, {.small = true, .group = group});
  }
  group->Wait();
  EXPECT_EQ(LiveTaskCount(), before);
}

TEST(TaskTest, ThousandsOfSmallTasks) {
  const size_t before = QuietTaskCount();
  constexpr int kTasks = 1000;
  DoneSignal release;
  WaitGroup started, ended;
  started.Add(kTasks);
  ended.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go(
        [&] {
          started.Done();
          release.Wait();
          ended.Done();
        },
        {.small = true});
  }
  ASSERT_TRUE(started.WaitFor(seconds(60)));
  EXPECT_EQ(LiveTaskCount(), before + kTasks);
  release.Close();
  ASSERT_TRUE(ended.WaitFor(seconds(60)));
  EXPECT_TRUE(WaitLiveTaskCount(before));
}

// Refusals reported while a test runs; the refusal log is put back at the end.
class RefusalLines {
 public:
  RefusalLines()
      : previous_(SetRefusalLog([lines = lines_](const std::string& line) {
          base::MutexLock lock(lines->mu);
          lines->texts.push_back(line);
        })) {}
  ~RefusalLines() { SetRefusalLog(previous_); }

  std::vector<std::string> Texts() const {
    base::MutexLock lock(lines_->mu);
    return lines_->texts;
  }

 private:
  struct Lines {
    base::Mutex mu;
    std::vector<std::string> texts GUARDED_BY(mu);
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  RefusalLog previous_;
};

// A task that cannot start is refused, not the end of the process: nothing runs, what it
// captured is gone by the time TryGo returns, its group's Add is balanced and the count of live
// tasks is as before. Both a start the test asks to fail and, on Linux, one the system refuses
// (a stack larger than the address space).
TEST(TaskTest, TryGoRefusesWhatCannotStart) {
  struct Case {
    const char* name;
    size_t injected;
    TaskOptions options;
  };
  const Case cases[] = {
      {"no thread", 1, {.small = true, .purpose = "test connection"}},
#ifdef __linux__
      // (Windows takes the size as a hint and gives a stack all the same.)
      {"stack beyond the address space",
       0,
       {.stack_size = size_t{1} << 47, .purpose = "test connection"}},
#endif
  };
  RefusalLines lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = QuietTaskCount();
    testutil::FailTaskStarts(c.injected);
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    auto group = std::make_shared<WaitGroup>();
    group->Add(1);
    std::atomic<bool> ran{false};
    TaskOptions options = c.options;
    options.group = group;
    TaskResult r = TryGo([&ran, captured = std::move(captured)] { ran = true; }, options);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(r.err, kErrTaskStart)) << r.err.Text();
    EXPECT_EQ(r.err.Text().rfind("cannot start a task: ", 0), 0u) << r.err.Text();
    EXPECT_FALSE(r.task.Joinable());
    EXPECT_TRUE(watch.expired()) << "what the task captured outlived its refusal";
    EXPECT_TRUE(group->WaitFor(seconds(0))) << "the group still waits for the refused task";
    EXPECT_EQ(LiveTaskCount(), before);
    EXPECT_FALSE(ran);
  }
  testutil::FailTaskStarts(0);
  // A later start succeeds, and Go is never failed on purpose.
  testutil::FailTaskStarts(1);
  std::atomic<bool> ran{false};
  Go([&] { ran = true; }, {.small = true}).Join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(TryGo([] {}, {.small = true}).err);
  TaskResult later = TryGo([&] { ran = false; }, {.small = true});
  ASSERT_FALSE(later.err);
  later.task.Join();
  EXPECT_FALSE(ran);
  // Refusals come in bursts: a burst is not a line each. An earlier burst of this process may
  // still be open, so the first line may be its summary, which comes within a few seconds.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !lines.Texts().empty(); }, "a refusal line"));
  const std::vector<std::string> texts = lines.Texts();
  EXPECT_LE(texts.size(), 2u);
  EXPECT_NE(texts[0].find("refused a "), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("cannot start a task"), std::string::npos) << texts[0];
}

// A piece of work that throws ends with a report, out of memory or not; one that does not, runs.
TEST(TaskTest, GuardWorkTurnsAnExceptionIntoARefusal) {
  RefusalLines lines;
  EXPECT_TRUE(GuardWork("test connection", [] {}));
  EXPECT_FALSE(GuardWork("test connection", [] { throw std::bad_alloc(); }));
  EXPECT_FALSE(GuardWork("test connection", [] { throw std::runtime_error("x"); }));
  EXPECT_FALSE(GuardWork("test connection", [] { throw 42; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !lines.Texts().empty(); }, "a refusal line"));
}

// A timer callback that may block and finds no task to run on is not lost: it runs a little
// later.
TEST(TaskTest, TimerCallbackWithoutATaskRunsLater) {
  RefusalLines lines;
  DoneSignal ran;
  testutil::FailTaskStarts(2);
  Timer t = AfterFunc(std::chrono::milliseconds(0), [ran] { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(seconds(30)));
  testutil::FailTaskStarts(0);
}

// An exception that escapes a task ends that task alone: it is reported, with its text and what
// the task was for; the task counts as ended, its group is told, what it held is released, and
// its thread serves the next task.
TEST(TaskTest, EscapingExceptionEndsOnlyItsTask) {
  RefusalLines lines;
  const size_t before = LiveTaskCount();
  auto group = std::make_shared<WaitGroup>();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  group->Add(1);
  Go([held = std::move(held)] { throw std::runtime_error("boom"); },
     {.small = true, .group = group, .purpose = "test connection"})
      .Join();
  EXPECT_TRUE(group->WaitFor(seconds(30)));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(WaitLiveTaskCount(before));
  std::atomic<bool> ran{false};
  Go([&] { ran = true; }, {.small = true}).Join();
  EXPECT_TRUE(ran);
  // The line may come in the summary of a burst still open from an earlier test.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        for (const std::string& t : lines.Texts()) {
          if (t.find("refused a test connection: exception: boom") != std::string::npos)
            return true;
        }
        return false;
      },
      "the report of the exception"));
}

}  // namespace
}  // namespace qev::base
