// Starting helper programs (internal to the console layer): without a shell, with the standard
// streams on the null device unless said otherwise, and apart from the launcher's console
// signals: on POSIX systems in a process group of their own, so that a Ctrl+C meant for the
// launcher does not reach them; on Windows without a console window, in a job object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace qev::platform::console::internal {

// The file of `name` in the folders of `path` (a PATH value); empty when none is executable.
// A name with a "/" is taken as it stands when it is executable. On Windows the folders are
// ";"-separated, "\" counts as "/", and a name without an extension gets ".exe" or ".com".
std::string FindProgram(std::string_view name, std::string_view path);

// Starts `argv[0]` (looked up on the process's PATH) with `argv` and returns without waiting;
// a task reaps the child when it ends. The error is the system's reason when it cannot start.
base::Error SpawnDetached(const std::vector<std::string>& argv);

// Runs the program at `path` with `argv`, writes `input` to its standard input, closes it and
// waits up to `limit` for the program to end; a program still running then is killed. Succeeds
// only when the program started, took the whole input and exited with status 0.
base::Error RunWithInput(const std::string& path, const std::vector<std::string>& argv,
                         std::string_view input, base::Duration limit);

}  // namespace qev::platform::console::internal
