// qevc-run: runs the tunnel client from a configuration file (TOML, YAML, JSON or the legacy INI
// form, with templates and includes; with `store.path` set, its run-time store) until SIGINT or
// SIGTERM, for end-to-end tests, benchmarks and the demo. A test tool, not a product feature.
// Built with sanitizers, it ends with code 1 when a task of the client outlives it.
//
//   qevc-run client.toml
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/context.h"
#include "base/exit_check.h"
#include "base/heap.h"
#include "base/task.h"
#include "pkg/config/files/files.h"
#include "tools/clientrun/clientrun.h"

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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
  auto service = made.service;
  qev::base::Task watcher = qev::base::Go([service, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    service->GracefulClose(std::chrono::milliseconds(500));
  });
  qev::base::Error err = service->Run(qev::base::Background());
  if (err) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  // Wake the watcher if the client ended on its own.
  kill(getpid(), SIGTERM);
  watcher.Join();
  return qev::base::CheckTasksAtExit(err ? 1 : 0);
}
