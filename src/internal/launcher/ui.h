// The launcher's console screens outside the dashboard: the box that shows a new KEY, the pause
// before a fatal exit, and the first-run flow that generates and saves a KEY.
//
// The KEY is shown and stored in plain text: the user copies it into the service's website.
// Functions run on the entry point's task.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/launcher/fileconfig.h"
#include "internal/launcher/launcher.h"
#include "internal/launcher/settings.h"

namespace qev::launcher {

class Console;

// Twelve lines: the title, "NEW KEY GENERATED:", the KEY and the four steps with the website's
// address, framed 67 columns wide (a longer row pushes its right border out).
void printKeyBox(const std::string& key, const std::string& website_url, Console& console);

// On a console: "\nPress Enter to exit..." and one line of input. False when `ctx` ended first
// (the user interrupted), true otherwise (also without a console, where nothing happens).
bool Pause(Console& console, const base::Context& ctx);

// Generates a KEY through the service (with a Launcher of its own over a copy of `config`),
// takes the relay address, port and token it names into `config` (replacing the values in
// force; the override marks stay), shows the KEY box, and saves the KEY to `path` in `stored`.
// Errors: "failed to generate KEY: %w", "KEY was generated but could not be saved to %s: %w",
// or the end of `ctx` itself, in which case nothing was shown or saved.
base::Error GenerateAndSave(Config& config, const std::string& path, FileConfig& stored,
                            const Env& env, const base::Context& ctx);

}  // namespace qev::launcher
