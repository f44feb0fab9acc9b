/*
 * Puts text on the clipboard through the first helper program that works, or else by writing an
 * escape sequence to the terminal. The environment is gathered into a value first and passed in,
 * so the copying itself reads no process variables. A helper is tried only when its display is set
 * and its program is found on the path.
 */
#include "platform/console/clipboard_posix.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "platform/console/console.h"
#include "platform/console/spawn.h"
#include "platform/console/text.h"

namespace qev::platform::console::internal {
namespace {

// How long a helper program may take to take the text; they fork a server and return at once.
constexpr base::Duration kHelperLimit = std::chrono::seconds(2);

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Helper {
  std::vector<std::string> argv;
  bool wayland;  // needs a Wayland display; otherwise an X display
};

const std::vector<Helper>& Helpers() {
  // The order is the order of preference. The list is never freed, so it stays valid during
  // process exit.
  static const auto* helpers = new std::vector<Helper>{
      {{"wl-copy"}, true},
      {{"xclip", "-selection", "clipboard", "-in"}, false},
      {{"xsel", "--clipboard", "--input"}, false},
  };
  return *helpers;
}

}  // namespace

ClipboardEnv ProcessClipboardEnv() {
  return ClipboardEnv{EnvOrEmpty("PATH"), EnvOrEmpty("WAYLAND_DISPLAY"), EnvOrEmpty("DISPLAY"),
                      STDOUT_FILENO};
}

base::Error CopyToClipboardWith(std::string_view text, const ClipboardEnv& env) {
  if (text.find('\0') != std::string_view::npos) return kErrInvalidArgument;
  for (const Helper& helper : Helpers()) {
    if ((helper.wayland ? env.wayland_display : env.display).empty()) continue;
    std::string program = FindProgram(helper.argv[0], env.path);
    if (program.empty()) continue;
    // A helper that fails or runs out of time isn't final: the loop goes on to the next one.
    if (!RunWithInput(program, helper.argv, text, kHelperLimit)) return {};
  }
  // Only a real terminal gets the sequence; a redirected output would receive it as stray bytes.
  if (env.terminal_fd >= 0 && ::isatty(env.terminal_fd)) {
    std::string seq = OSC52Sequence(text);
    std::string_view left = seq;
    while (!left.empty()) {
      ssize_t n = ::write(env.terminal_fd, left.data(), left.size());
      // An interrupted write has sent nothing, so it is repeated with the same rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kErrClipboardWrite;
      // A write may take only part of the sequence; the loop sends what is left.
      left.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  return kErrClipboardWrite;
}

}  // namespace qev::platform::console::internal

namespace qev::platform::console {

base::Error CopyToClipboard(std::string_view text) {
  return internal::CopyToClipboardWith(text, internal::ProcessClipboardEnv());
}

}  // namespace qev::platform::console
