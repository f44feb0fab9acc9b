// Running a program and taking its standard output (internal to the value sources).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qev::config::v1::internal {

// Runs `program` (looked up on the search path when it has no "/") with `args`, without a shell.
// With `env` set, the child's environment is the process's environment with each "NAME=value" of
// `env` added in order, a later entry of a name replacing any earlier one; otherwise the child
// inherits the environment. Standard input reads nothing and standard error is discarded. Waits
// for the program and returns what it wrote to standard output; an exit status other than 0, a
// program that cannot start or a context that ends first (the program is then killed, with what
// it started) is an error: "exit status 3", "signal: killed", "context canceled",
// "exec: \"x\": executable file not found in $PATH" (on Windows "in %PATH%").
std::pair<std::string, base::Error> RunCommand(const base::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>* env);

}  // namespace qev::config::v1::internal
