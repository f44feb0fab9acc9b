// The POSIX clipboard with its surroundings passed in (internal to the console layer), so that
// tests can choose the helper programs, the displays and the terminal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::platform::console::internal {

struct ClipboardEnv {
  std::string path;             // PATH, where the helper programs are looked for
  std::string wayland_display;  // WAYLAND_DISPLAY: wl-copy is tried when set
  std::string display;          // DISPLAY: xclip, then xsel, are tried when set
  int terminal_fd = -1;         // where OSC 52 goes when it is a terminal; -1 for none
};

// The surroundings of this process: its environment and standard output.
ClipboardEnv ProcessClipboardEnv();

// Tries the helper programs that fit the surroundings, in order, then OSC 52 on the terminal;
// kErrClipboardWrite when none of them took the text.
base::Error CopyToClipboardWith(std::string_view text, const ClipboardEnv& env);

}  // namespace qev::platform::console::internal
