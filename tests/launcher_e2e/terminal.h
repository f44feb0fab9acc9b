// The launcher program in a real terminal: a tmux server of its own runs the program in one
// pane, records every byte the program writes to the terminal, types keys into it and reads
// back its screen, its clipboard (the terminal's OSC 52 sequence lands in a tmux buffer) and its
// exit code.
//
// The program starts only once the recording is in place, so the first byte it writes is
// recorded too. Waits are watchdogs that poll the recording, never fixed sleeps. One test owns a
// `Terminal`; it is not safe for use from several tasks at once. The destructor ends the tmux
// server and with it the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace qev::launcher_e2e {

// The full path of tmux, or empty when it is not installed.
std::string TmuxPath();

// Runs a program (argv[0] searched on PATH, no shell) and gives what it wrote to standard output;
// `status` gets its exit status (-1 when it could not run).
std::string RunCapture(const std::vector<std::string>& argv, int* status = nullptr);

// One frame of the dashboard as written (between ESC "[H" and ESC "[J"), cut into its parts.
struct Frame {
  std::string raw;
  std::vector<std::string> lines;
  // The contents of the boxes, without their borders and surrounding blanks.
  std::string elapsed, local, status, public_row, key, notice;
  // Where the frame departs from the dashboard's layout: 27 lines, every box line 84 columns
  // wide by the dashboard's width rules, the box titles and the keys line; empty when none.
  std::string problems;
};
Frame ParseFrame(std::string_view raw);

class Terminal {
 public:
  // `dir` holds the tmux socket, the recording and the start signal; `env` ("NAME=value") is
  // added to the program's environment, which has no display, so the clipboard goes through
  // the terminal. With `record_stdout` the recording is the program's standard output itself,
  // byte for byte, while the terminal shows its standard error and stays its standard input
  // (a console that redraws what it is handed, as Wine's does, writes other bytes).
  Terminal(std::string dir, std::vector<std::string> argv, std::vector<std::string> env = {},
           bool record_stdout = false);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Starts tmux and the program; false (with the reason in `Error()`) when tmux fails.
  bool Start();
  const std::string& Error() const { return error_; }

  // Every byte written to the terminal so far, with the terminal's CR LF line ends as LF.
  std::string Output() const;
  // The screen as tmux shows it now.
  std::string Screen() const;
  // The last complete dashboard frame written so far (empty `raw` when none).
  Frame LastFrame() const;

  // Types text literally, or sends tmux key names ("Enter", "C-c").
  void Type(std::string_view text);
  void Key(std::string_view name);
  // What the program last put on the clipboard.
  std::string Clipboard() const;

  // Watchdogs, `limit` of real time: true once the condition holds.
  bool WaitOutput(std::string_view text, size_t from = 0,
                  base::Duration limit = std::chrono::seconds(30)) const;
  // Until a complete frame written at or after byte `from` of the output satisfies `pred`;
  // `out` gets that frame (or the last one seen, for the failure message).
  bool WaitFrame(const std::function<bool(const Frame&)>& pred, Frame* out = nullptr,
                 size_t from = 0, base::Duration limit = std::chrono::seconds(30)) const;
  // Until the program has ended; its exit code, or nothing when it is still running.
  std::optional<int> WaitExit(base::Duration limit = std::chrono::seconds(30)) const;

 private:
  // Runs a tmux command against this terminal's server; its output.
  std::string Tmux(std::vector<std::string> args, int* status = nullptr) const;

  std::string dir_, socket_, record_, go_, exit_;
  std::vector<std::string> argv_, env_;
  bool record_stdout_;
  std::string error_;
  bool started_ = false;
};

}  // namespace qev::launcher_e2e
