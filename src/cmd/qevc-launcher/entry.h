// The program's entry: the command line and launcher.json become the run settings, a KEY is
// made sure of (from the command line, launcher.json, or generated through the service and
// shown), and then either the dry run prints the generated configuration or the supervisor runs
// until the user quits, a signal arrives or a fatal error occurs. When the service rejects the
// KEY during a run, a console is asked for another one and the run starts over.
//
// Exit codes: 0 for a normal end (quit key, interrupt or terminate signal, dry run, -h), 1 for a
// fatal error ("Error: ..." on standard error, then the pause on a console), 2 for a command
// line that does not parse. An interrupt also ends the KEY prompt, the pause and key generation
// with code 0; a KEY that arrives after it is neither shown nor saved.
//
// `Main` runs on the caller's task and owns the process's console while it runs; it is called
// once per process (tests call it with consoles of their own).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "internal/launcher/launcher.h"

namespace qev::cmd::qevc_launcher {

struct EntryEnv {
  // The launcher's surroundings: console, clock, tunnel factory, signal, build settings.
  launcher::Env launcher;
  // Installs the program-wide logger for the -log-level text.
  std::function<void(std::string_view)> setup_logger;
  // The path of launcher.json for the -config value.
  std::function<std::string(std::string_view)> resolve_config_path;
  // Starts watching the interrupt and terminate signals; gives their channel.
  std::function<base::Chan<int>()> watch_signals;
};

// The process's own surroundings, with the given tunnel factory.
EntryEnv ProcessEntryEnv(launcher::TunnelFactory new_tunnel);

// Runs the program with the arguments after the program's name; gives the exit code.
int Main(const std::vector<std::string>& args, EntryEnv& env);

}  // namespace qev::cmd::qevc_launcher
