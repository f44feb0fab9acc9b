// qevc-run: runs the tunnel client from a configuration file (TOML, YAML, JSON or the legacy INI
// form, with templates and includes; with `store.path` set, its run-time store) until SIGINT or
// SIGTERM, for end-to-end tests, benchmarks and the demo. A test tool, not a product feature.
// Built with sanitizers, it ends with code 1 when a task of the client outlives it.
//
//   qevc-run client.toml
//
// Either signal ends it with code 0, also while the configuration is still being loaded (a read
// may wait, for instance for another program's lease on the file): then at once, with nothing
// started yet. Code 1 for a configuration or a client that fails, 2 for a wrong command line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/exit_check.h"
#include "base/heap.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/config/files/files.h"
#include "tools/clientrun/clientrun.h"

namespace {

// The task that takes SIGINT and SIGTERM, from before the configuration is loaded: during the
// load a signal ends the process, once the client runs it stops the client gracefully.
class StopWatcher {
 public:
  // `signals` are blocked in every thread of the process.
  explicit StopWatcher(const sigset_t& signals) : signals_(signals) {
    task_ = qev::base::Go([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      std::shared_ptr<qev::client::Service> service;
      {
        qev::base::MutexLock lock(mu_);
        if (ended_) return;
        if (service_ == nullptr) {
          // Loading cannot be interrupted where it waits; nothing runs yet that needs an end.
          std::fflush(stderr);
          _exit(0);
        }
        service = service_;
      }
      service->GracefulClose(std::chrono::milliseconds(500));
    });
  }
  ~StopWatcher() { Stop(); }
  // Wakes the task if no signal came, and waits for it (once).
  void Stop() {
    if (!task_.Joinable()) return;
    {
      qev::base::MutexLock lock(mu_);
      ended_ = true;
    }
    kill(getpid(), SIGTERM);
    task_.Join();
  }
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  // From here on a signal stops `service`.
  void Serve(std::shared_ptr<qev::client::Service> service) {
    qev::base::MutexLock lock(mu_);
    service_ = std::move(service);
  }

 private:
  const sigset_t signals_;
  qev::base::Mutex mu_;
  std::shared_ptr<qev::client::Service> service_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  qev::base::Task task_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qevc-run <client configuration file>\n");
    return 2;
  }
  qev::base::SetUpHeap();
  qev::config::files::InitEnvSnapshot();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so that only the watcher's sigwait receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  StopWatcher watcher(stop_signals);

  qev::tools::clientrun::LoadResult loaded =
      qev::tools::clientrun::LoadServiceOptionsFromFile(argv[1]);
  for (const auto& w : loaded.warnings) std::fprintf(stderr, "WARNING: %s\n", w.c_str());
  if (loaded.err) {
    std::fprintf(stderr, "Error: %s\n", loaded.err.Text().c_str());
    return 1;
  }
  auto made = qev::client::Service::NewService(std::move(loaded.options));
  if (made.err) {
    std::fprintf(stderr, "Error: %s\n", made.err.Text().c_str());
    return 1;
  }
  watcher.Serve(made.service);
  qev::base::Error err = made.service->Run(qev::base::Background());
  if (err) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  watcher.Stop();
  return qev::base::CheckTasksAtExit(err ? 1 : 0);
}
