// Starting programs: the one way the launcher starts another program, for the console layer's
// helpers (browser, clipboard) and the configuration's command sources.
//
// Rules on every platform: no shell reads the arguments; the program sees `argv` as given (on
// Windows each argument is quoted by the system's rules, and batch files, which the command
// interpreter would read by rules of its own, are refused); only the three standard streams are
// inherited, on the null device unless said otherwise; and the program runs apart from the
// launcher's console signals, with what it starts: on POSIX systems in a process group of its
// own, on Windows in a job object without a console window. Ending a run (its context) kills
// the group or the job, not just the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/task.h"

namespace qev::platform::console {

// The file of `name` in the folders of `path` (a PATH value); empty when none is executable.
// A name with a "/" is taken as it stands when it is executable. On Windows the folders are
// ";"-separated, "\" counts as "/", and a name without an extension gets ".exe" or ".com".
std::string FindProgram(std::string_view name, std::string_view path);
// The process's PATH value (on POSIX systems the system's default when it has none).
std::string ProcessSearchPath();

struct RunOptions {
  // Written to the program's standard input, which is then closed; none: it reads nothing.
  std::optional<std::string_view> input;
  // Whether its standard output is taken (else it goes to the null device). Standard error
  // always goes there.
  bool capture_output = false;
  // "NAME=value" entries added to the process's environment in order, a later entry of a name
  // replacing any earlier one (names compared as the platform does); nullptr: inherited as is.
  const std::vector<std::string>* env = nullptr;
};

struct [[nodiscard]] RunResult {
  std::string output;  // standard output when taken, also after a failure
  // `exec: "<argv[0]>": <reason>` when it cannot start, "exit status 3" or "signal: killed"
  // when it failed, "input not taken in full" when it ended before it read its whole input,
  // and the context's error when the context ended first (the program was then killed).
  base::Error err;
};

// Runs the program file `file` (as FindProgram gives it) with `argv` (argv[0] is the name the
// program sees) and waits until it has ended, or until `ctx` ends.
RunResult Run(const base::Context& ctx, const std::string& file,
              const std::vector<std::string>& argv, const RunOptions& options);

// Starts `argv[0]` (looked up on the process's search path) with `argv` and returns without
// waiting; a task reaps it when it ends, and nothing kills it. The error is the system's reason
// when it cannot start.
base::Error StartDetached(const std::vector<std::string>& argv);

namespace internal {

// The environment `inherited` (its "NAME=value" entries in order) with each entry of `extra`
// added in order, a later entry of a name replacing any earlier one. `has_name(entry, name)` says
// whether an entry is of `name` by the platform's rules, and `name_of(entry)` gives an entry's
// name.
template <class String, class NameOf, class HasName>
std::vector<String> MergeEnvironment(std::vector<String> inherited,
                                     const std::vector<String>& extra, NameOf name_of,
                                     HasName has_name) {
  for (const String& entry : extra) {
    const auto name = name_of(entry);
    std::erase_if(inherited, [&](const String& have) { return has_name(have, name); });
    inherited.push_back(entry);
  }
  return inherited;
}

// Kills a run's program when the run's context ends first. `kill` runs on a task of the
// watcher's own, and never once `Ended` has begun, so it does not act on a program known to have
// ended (whose process id or handle may then name another). `Ended` is called by the task that
// made the watcher (its destructor calls it otherwise), before what `kill` uses goes.
class EndWatcher {
 public:
  EndWatcher(const base::Context& ctx, std::function<void()> kill);
  ~EndWatcher() {
    if (task_.Joinable()) Ended();
  }
  EndWatcher(const EndWatcher&) = delete;
  EndWatcher& operator=(const EndWatcher&) = delete;
  // The program has ended: stops the watcher and waits for its task. True when it killed the
  // program.
  bool Ended();

 private:
  base::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
  base::DoneSignal finished_;
  base::Task task_;
};

// The error of a run whose program has ended: the context's error when the watcher killed it,
// else `exit` (the program's failure, if it failed), else "input not taken in full" when it did
// not read its whole input.
base::Error EndedRunError(const base::Context& ctx, bool killed, base::Error exit,
                          bool input_taken);

// Runs the program at `path` with `argv`, writes `input` to its standard input, closes it and
// waits up to `limit` for the program to end; a program still running then is killed. Succeeds
// only when the program started, took the whole input and exited with status 0; the error names
// argv[0]: "xclip: did not finish", "xclip: exit status 1".
base::Error RunWithInput(const std::string& path, const std::vector<std::string>& argv,
                         std::string_view input, base::Duration limit);

}  // namespace internal
}  // namespace qev::platform::console
