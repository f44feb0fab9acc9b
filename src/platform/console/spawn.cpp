/*
 * Settles how a run ends when its program and its context race, and builds a time-limited run on
 * top of `Run`. The watcher's task and `Ended` share two flags under one mutex, and their outcome
 * decides which error is reported.
 */
#include "platform/console/spawn.h"

#include "base/format.h"
#include "base/select.h"

namespace qev::platform::console::internal {

EndWatcher::EndWatcher(const base::Context& ctx, std::function<void()> kill) {
  task_ = base::Go(
      [this, done = ctx.Done(), kill = std::move(kill)] {
        if (base::Select(base::DoneCase(done), base::DoneCase(finished_)) != 0) return;
        base::MutexLock lock(mu_);
        // Both signals may be ready at once, so the flag decides. The lock is held through `kill`,
        // which makes `Ended` wait for a kill already begun.
        if (ended_) return;
        kill();
        killed_ = true;
      },
      base::TaskOptions{.small = true});
}

bool EndWatcher::Ended() {
  {
    base::MutexLock lock(mu_);
    ended_ = true;
  }
  finished_.Close();
  task_.Join();
  base::MutexLock lock(mu_);
  return killed_;
}

base::Error EndedRunError(const base::Context& ctx, bool killed, base::Error exit,
                          bool input_taken) {
  // This comes first because a kill also makes the program's own exit look like a failure.
  if (killed) return ctx.Err();
  if (exit) return exit;
  if (!input_taken) return base::NewError("input not taken in full");
  return {};
}

base::Error RunWithInput(const std::string& path, const std::vector<std::string>& argv,
                         std::string_view input, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  RunOptions options;
  options.input = input;
  RunResult run = Run(ctx, path, argv, options);
  // Read before `cancel`, which would itself end the context. Comparing the errors keeps a
  // program's own failure from being reported as lateness when the limit passes just afterwards.
  const bool late = ctx.Err() && run.err == ctx.Err();
  cancel();
  if (!run.err) return {};
  const std::string name = argv.empty() ? path : argv[0];
  if (late) return base::Errorf("%s: did not finish", name);
  return base::Errorf("%s: %v", name, run.err);
}

}  // namespace qev::platform::console::internal
