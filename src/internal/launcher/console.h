// The launcher's console plumbing: one reader of standard input for the whole process (whole
// lines for prompts, single bytes for the dashboard's keys), the switch that mutes the launcher's
// own messages while the dashboard owns the screen, the dashboard that receives the tunnel
// client's log output, and the desktop calls (console test, terminal mode, clipboard, browser).
//
// Input: the input reader task starts on the first `ReadLine` or `StartKeyReader` and reads
// standard input one byte at a time until it ends, folding CR LF, a lone CR and a lone LF into one
// line feed, into a queue of 256 bytes (a full queue makes it wait); at the end the queue is
// closed. The queue has one consumer at a time: the key reader while the dashboard shows,
// `ReadLine` otherwise; bytes typed while nobody reads wait there in order.
//
// Output: `Logf` and `Logln` print the launcher's run-time messages ("[INFO] ..." lines) on
// standard output unless the output is muted; muted messages are dropped, never replayed. The
// texts among their values are made TerminalSafe, so a value can neither steer the terminal nor
// forge a line. `Print` writes unmuted (start-up output, frames); `PrintErr` writes to standard
// error; both write what they are given, so outside text passes TerminalSafe first.
//
// `ProcessConsole()` is the one console of the program, over the platform's standard streams;
// tests make their own over pipes and fakes. The key reader lock, the mute lock and the
// dashboard lock are independent and never nested; the key handler runs with none held. All
// methods are safe from any number of tasks at once, except that `StopKeyReader` must not be
// called from the key handler. The input reader holds the input for the life of the process: it
// is a thread of the process, not a task of anyone's (a read of standard input cannot be ended),
// so it never counts among the live tasks; a console may be destroyed while it still waits for
// input. The key reader is a task that `StopKeyReader` (and the destructor) ends and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/task.h"

namespace qev::launcher {

class Dashboard;

// Whether `text` holds a control character: a C0 character (tab and line feed included), DEL, a
// C1 character, or a byte of C1's range that is not part of UTF-8. Such a KEY or token could
// add request headers or steer a terminal, so it is refused where it enters.
bool HasControlChar(std::string_view text);

// `text` with every control character (as HasControlChar, ESC included, so no terminal sequence
// survives) and every byte that is not UTF-8 replaced by U+FFFD. Every text from outside (the
// service's answers and events, the relay's messages) passes through it before the console.
// With `keep_line_feeds`, line feeds stay (for a text of several lines that is safe otherwise).
std::string TerminalSafe(std::string_view text, bool keep_line_feeds = false);

// TerminalSafe of a value's text: texts and errors are made safe, other values pass as they are.
template <class T>
decltype(auto) SafeArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return TerminalSafe(std::string_view(value));
  } else if constexpr (std::is_same_v<T, base::Error>) {
    return TerminalSafe(value ? value.Text() : std::string("<nil>"));
  } else {
    return (value);
  }
}

// The platform calls behind the console and the dashboard.
struct Desktop {
  std::function<bool()> is_console;                                // IsConsole
  std::function<std::function<void()>()> enable_terminal;          // enableTerminal
  std::function<base::Error(std::string_view)> copy_to_clipboard;  // clipboardFunc
  std::function<base::Error(const std::string&)> open_url;         // openURLFunc
};

// The calls of this platform (platform/console).
Desktop PlatformDesktop();

class Console {
 public:
  // Reads standard input from `in`, writes standard output and error to `out` and `err`.
  Console(std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
          std::shared_ptr<base::Writer> err, Desktop desktop);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // ---- input ----
  // Bytes up to a line feed (not kept) or the end of input, with surrounding white space
  // removed; at the end of input, what could be collected (possibly nothing).
  std::string ReadLine();
  // The same, unless `ctx` ends first: then nullopt (bytes taken so far are dropped). `ended`,
  // when given, tells whether the input ended before a line feed.
  std::optional<std::string> ReadLine(const base::Context& ctx, bool* ended = nullptr);
  // Starts the key reader task unless one runs: it hands each byte to the key handler (a byte
  // read while there is none is dropped, so set the handler first).
  void StartKeyReader();
  // Clears the key handler, then stops the key reader task and waits until it has ended.
  void StopKeyReader();
  void SetKeyHandler(std::function<void(uint8_t)> handler);

  // ---- output ----
  void SetOutputMuted(bool muted);
  bool IsOutputMuted() const;
  // A run-time message: the formatted text (the format carries its line feed), with every text
  // and error among the values made TerminalSafe.
  template <class... A>
  void Logf(std::string_view format, const A&... values) {
    if (!IsOutputMuted()) Print(base::Sprintf(format, SafeArg(values)...));
  }
  // A run-time message: the values (made safe as for Logf) separated by blanks, then a line feed.
  template <class... A>
  void Logln(const A&... values) {
    if (!IsOutputMuted()) Print(base::Sprintln(SafeArg(values)...));
  }
  // Writes to standard output whatever the mute; errors are ignored.
  void Print(std::string_view text);
  // Writes to standard error.
  void PrintErr(std::string_view text);
  const std::shared_ptr<base::Writer>& out() const { return out_; }

  // ---- dashboard and desktop ----
  void SetActiveDashboard(std::shared_ptr<Dashboard> dashboard);
  std::shared_ptr<Dashboard> CurrentDashboard() const;
  const Desktop& desktop() const { return desktop_; }

 private:
  struct Input;
  void StartInputReader();

  std::shared_ptr<Input> input_;  // shared with the input reader task
  std::shared_ptr<base::Writer> out_;
  std::shared_ptr<base::Writer> err_;
  Desktop desktop_;

  base::Mutex key_mu_;  // guards the key reader state below
  std::function<void(uint8_t)> key_handler_ GUARDED_BY(key_mu_);
  bool key_reader_running_ GUARDED_BY(key_mu_) = false;
  base::DoneSignal key_stop_ GUARDED_BY(key_mu_);
  base::Task key_task_ GUARDED_BY(key_mu_);

  mutable base::Mutex mute_mu_;
  bool muted_ GUARDED_BY(mute_mu_) = false;

  mutable base::Mutex dash_mu_;
  std::shared_ptr<Dashboard> active_dashboard_ GUARDED_BY(dash_mu_);
};

// The program's console over the platform's standard input, output and error.
Console& ProcessConsole();

}  // namespace qev::launcher
