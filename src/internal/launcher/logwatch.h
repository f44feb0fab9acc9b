// The launcher's log writer and the token-refusal watch.
//
// Every line the tunnel client logs passes through `mismatchWriter`: it raises the process-wide
// token-mismatch signal when the relay server refuses the login token, hands the line to the
// active dashboard (which derives the connection state from it), and prints it, made
// TerminalSafe (console.h), unless the dashboard owns the screen. The watch sees every line at info
// level and above, whatever
// `-log-level` prints, so the dashboard and the refusal watch work at every level; trace and
// debug lines are never watched (they use words such as "start error" in other senses). Lines
// logged by the proxies' and health checks' own code (the caller field names a source in their
// folders) speak of the local service, not of the relay connection, and never reach the
// dashboard.
//
// The signal is a flag and a one-slot queue: the flag goes from 0 to 1 at the first refusal and
// puts one value in the queue; further refusals raise nothing until the supervisor clears it.
// All of it is safe from any number of tasks; `Write` never blocks on the signal.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

#include "base/chan.h"
#include "base/io.h"
#include "vantik/log/console.h"
#include "vantik/log/level.h"
#include "vantik/log/log.h"

namespace qev::launcher {

class Console;

// The relay server's refusal of the login token, as the tunnel client logs it.
inline constexpr std::string_view kTokenMismatchText =
    "token in login doesn't match token from configuration";

class AuthMismatchSignal {
 public:
  // notifyAuthMismatch: raises the signal unless it is raised already.
  void notify();
  // resetAuthMismatch: lowers the flag and drops a pending signal.
  void reset();
  // clearAuthMismatch: lowers the flag; a pending signal stays.
  void clear();
  base::Chan<bool> queue() const { return queue_; }

 private:
  std::atomic<int> flag_{0};
  base::Chan<bool> queue_{1};
};

// The signal of the process.
AuthMismatchSignal& ProcessAuthMismatch();

class mismatchWriter : public base::Writer, public vantik::log::Writer {
 public:
  // Prints through `w` the lines of `print_level` and above; `console` and `signal` must
  // outlive the writer.
  mismatchWriter(std::shared_ptr<base::Writer> w, Console* console, AuthMismatchSignal* signal,
                 vantik::log::Level print_level);

  // A chunk of unknown level: watched and printed.
  base::IoResult Write(std::span<const uint8_t> data) override;
  // One whole line of a known level.
  base::IoResult WriteLog(std::span<const uint8_t> line, vantik::log::Level level,
                          base::Time when) override;

 private:
  void Watch(std::span<const uint8_t> data, bool to_dashboard);
  // `one_line`: the data is one whole log line.
  base::IoResult Print(std::span<const uint8_t> data, bool one_line);

  std::shared_ptr<base::Writer> w_;
  Console* console_;
  AuthMismatchSignal* signal_;
  vantik::log::Level print_level_;
};

// Whether a log line was written by the code of the proxies or health checks (by its caller
// field).
bool IsLocalServiceLine(std::string_view line);

// The program-wide logger of the launcher: caller field on, callerSkip 1, lines of the level
// named by `level_text` (info when it names none) printed through a mismatchWriter over a
// ConsoleWriter on the console's standard output.
std::shared_ptr<vantik::log::Logger> NewLauncherLogger(std::string_view level_text,
                                                       Console* console,
                                                       AuthMismatchSignal* signal);

// Installs NewLauncherLogger over the process's console and signal as both the library's
// package-level logger and the program-wide DefaultLogger. Called once at start.
void SetupLogger(std::string_view level_text);

}  // namespace qev::launcher
