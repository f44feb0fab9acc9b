/*
 * Drives a program inside a private tmux server and reads back what it did through files and tmux
 * commands. The shell line built for the pane waits for a go file, runs the program and leaves its
 * exit code in another file, so recording can be set up before the first byte. The recording is
 * re-read whole on each poll, and frames are cut out of it and checked against the fixed dashboard
 * layout. Start has to succeed before the other calls mean anything, and byte offsets given to the
 * waits count in the text of Output, not in the raw recording.
 */
#include "tests/launcher_e2e/terminal.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "internal/launcher/layout.h"
#include "platform/tls/testpeer/testpeer.h"

extern char** environ;

namespace qev::launcher_e2e {
namespace {

constexpr std::string_view kHome = "\x1b[H";
constexpr std::string_view kErase = "\x1b[J";
constexpr base::Duration kPoll = std::chrono::milliseconds(50);

// A text as one word for the shell that tmux hands its pane command to.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that does not exist reads as empty; WaitExit relies on this while the program is still
// running.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text inside a box row: the borders and the blanks around the text dropped.
std::string Inner(std::string_view line) {
  constexpr std::string_view kBar = "│";
  // The bar takes several bytes in UTF-8, so its whole size is removed, not one character.
  if (line.starts_with(kBar)) line.remove_prefix(kBar.size());
  if (line.ends_with(kBar)) line.remove_suffix(kBar.size());
  return std::string(base::TrimSpace(line));
}

// The three top boxes side by side: their inner texts.
std::vector<std::string> TopBoxes(std::string_view line) {
  std::vector<std::string> out;
  // Neighbouring boxes touch, so their two borders form the separator. "│a││b││c│" splits into
  // "│a", "b" and "c│", and Inner strips the outer bars that remain.
  for (const std::string& part : base::Split(std::string(line), "││")) out.push_back(Inner(part));
  return out;
}

std::string LayoutProblems(const std::vector<std::string>& lines) {
  if (lines.size() != 27) return base::Sprintf("%d lines, not 27", static_cast<int>(lines.size()));
  std::string problems;
  for (size_t i = 0; i < lines.size(); i++) {
    bool blank = i == 14 || i == 25;
    bool keys = i == 26;
    int want = blank ? 0 : 84;
    int got = launcher::visibleWidth(lines[i]);
    // The keys line is left out because its full text is compared below: 19 blanks, 45 columns of
    // text and 20 blanks make the same 84.
    if (!keys && got != want) problems += base::Sprintf("line %d is %d columns wide; ", i, got);
  }
  const std::pair<size_t, std::string_view> titles[] = {
      {3, "┌ Tunnels ─"},
      {11, "┌ Public Domain & Public Port ─"},
      {15, "┌ KEY (กด C เพื่อคัดลอก) ─"},
      {18, "┌ วิธีใช้งาน ─"},
  };
  for (const auto& [at, title] : titles) {
    if (!lines[at].starts_with(title)) problems += base::Sprintf("line %d is no title; ", at);
  }
  if (lines[26] != std::string(19, ' ') + "C  Copy KEY      O  Open Website      Q  Quit" +
                       std::string(20, ' ')) {
    problems += "the keys line differs; ";
  }
  return problems;
}

}  // namespace

std::string TmuxPath() {
  return platform::tls::testpeer::FindProgram("tmux");
}

std::string RunCapture(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  // Set first so that a failed pipe or spawn leaves -1 without further code on those paths.
  if (status) *status = -1;
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn. argv needs at least the
  // program name, since args[0] is what gets run.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Output is drained before waitpid, because a child that fills the pipe would block and never
  // exit. The read returns 0 only once no write end is open, which is why the parent closes its
  // own first.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return {};
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal also gives -1, though its output is still returned.
  if (status) *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

Frame ParseFrame(std::string_view raw) {
  Frame f;
  f.raw = std::string(raw);
  std::string body = f.raw;
  // Without this the final newline would add an empty 28th line and fail the layout check.
  if (body.ends_with("\n")) body.pop_back();
  f.lines = base::Split(body, "\n");
  f.problems = LayoutProblems(f.lines);
  // Too short to index, so the parts stay empty and problems tells why. A longer text is still cut
  // up.
  if (f.lines.size() < 27) return f;
  std::vector<std::string> top = TopBoxes(f.lines[1]);
  if (top.size() == 3) {
    f.elapsed = top[1];
    f.local = top[2];
  }
  f.status = Inner(f.lines[7]);
  f.public_row = Inner(f.lines[12]);
  f.key = Inner(f.lines[16]);
  f.notice = Inner(f.lines[23]);
  return f;
}

Terminal::Terminal(std::string dir, std::vector<std::string> argv, std::vector<std::string> env,
                   bool record_stdout)
    : dir_(std::move(dir)),
      argv_(std::move(argv)),
      env_(std::move(env)),
      record_stdout_(record_stdout) {
  // A server of its own for each terminal: a terminal before this one in the same folder may
  // still be shutting its server down, and a new session sent to that one fails with it.
  static std::atomic<int> terminals{0};
  socket_ = dir_ + "/tmux" + std::to_string(terminals++) + ".sock";
  // Unlike the socket, these names carry no number, so two terminals alive at once need separate
  // folders.
  record_ = dir_ + "/terminal.out";
  go_ = dir_ + "/terminal.go";
  exit_ = dir_ + "/terminal.exit";
}

Terminal::~Terminal() {
  if (started_) Tmux({"kill-server"});
}

std::string Terminal::Tmux(std::vector<std::string> args, int* status) const {
  std::vector<std::string> argv = {TmuxPath(), "-S", socket_, "-f", dir_ + "/tmux.conf"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCapture(argv, status);
}

bool Terminal::Start() {
  // A terminal before this one may have used the same folder.
  for (const std::string& f : {record_, go_, exit_}) std::remove(f.c_str());
  // The pane stays after the program ends, so that its last screen can be read; a program's OSC
  // 52 sequence sets a tmux buffer.
  std::ofstream(dir_ + "/tmux.conf") << "set -g remain-on-exit on\n"
                                        "set -g status off\n"
                                        "set -g history-limit 5000\n"
                                        "set -s set-clipboard on\n"
                                        "set -s escape-time 0\n";
  // The shell keeps the exit code in a file (tmux may not learn it); it ignores the program's
  // interrupt itself and waits for the program, which gets the signal's default handling.
  std::string command = "trap : INT TERM; while [ ! -e " + ShellQuote(go_) +
                        " ]; do sleep 0.01; done; env -u DISPLAY -u WAYLAND_DISPLAY";
  // env takes the leading NAME=value words as settings and the first other word as the program, so
  // these must come before argv.
  for (const std::string& e : env_) command.append(" ").append(ShellQuote(e));
  for (const std::string& a : argv_) command.append(" ").append(ShellQuote(a));
  if (record_stdout_) command += " > " + ShellQuote(record_);
  // The code is written under a temporary name and then renamed, so WaitExit cannot see a file
  // that exists but is still empty.
  command += "; echo $? > " + ShellQuote(exit_) + ".tmp && mv " + ShellQuote(exit_ + ".tmp") + " " +
             ShellQuote(exit_);
  int status = 0;
  std::string out =
      Tmux({"new-session", "-d", "-s", "e2e", "-x", "100", "-y", "50", command}, &status);
  if (status != 0) {
    error_ = "tmux new-session failed: " + out;
    return false;
  }
  // Set before pipe-pane can fail, so the destructor ends the server on that path too.
  started_ = true;
  if (record_stdout_) {
    std::ofstream(go_) << "go\n";
    return true;
  }
  Tmux({"pipe-pane", "-o", "-t", "e2e", "cat >> " + ShellQuote(record_)}, &status);
  if (status != 0) {
    error_ = "tmux pipe-pane failed";
    return false;
  }
  std::ofstream(go_) << "go\n";
  return true;
}

std::string Terminal::Output() const {
  std::string raw = ReadFile(record_);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    // A lone CR is kept. A recording caught at "a\r" counts two bytes, and "a\n" does too once the
    // LF arrives, so a size taken as an offset stays valid.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return out;
}

std::string Terminal::Screen() const {
  // Without -p tmux would store the capture in a paste buffer, where Clipboard would then find it.
  return Tmux({"capture-pane", "-p", "-t", "e2e"});
}

Frame Terminal::LastFrame() const {
  std::string out = Output();
  // Searching for the end marker first skips a frame that is still being written.
  size_t end = out.rfind(kErase);
  if (end == std::string::npos) return {};
  size_t begin = out.rfind(kHome, end);
  if (begin == std::string::npos) return {};
  begin += kHome.size();
  return ParseFrame(std::string_view(out).substr(begin, end - begin));
}

void Terminal::Type(std::string_view text) {
  Tmux({"send-keys", "-t", "e2e", "-l", std::string(text)});
}

void Terminal::Key(std::string_view name) {
  Tmux({"send-keys", "-t", "e2e", std::string(name)});
}

std::string Terminal::Clipboard() const {
  int status = 0;
  std::string out = Tmux({"show-buffer"}, &status);
  return status == 0 ? out : "";
}

bool Terminal::WaitOutput(std::string_view text, size_t from, base::Duration limit) const {
  base::Time until = base::Now() + limit;
  for (;;) {
    std::string out = Output();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    // Tested after the search, so even a zero limit looks once.
    if (base::Now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Terminal::WaitFrame(const std::function<bool(const Frame&)>& pred, Frame* out, size_t from,
                         base::Duration limit) const {
  base::Time until = base::Now() + limit;
  for (;;) {
    std::string all = Output();
    // Every complete frame after `from`, newest first.
    size_t end = all.size();
    Frame last;
    while ((end = all.rfind(kErase, end)) != std::string::npos && end >= from) {
      size_t begin = all.rfind(kHome, end);
      // A frame that straddles the offset is refused: with from at 100, one running from 90 to 150
      // may show the state before the caller's action. Older frames begin earlier still, so the
      // walk stops.
      if (begin == std::string::npos || begin < from) break;
      Frame f = ParseFrame(
          std::string_view(all).substr(begin + kHome.size(), end - begin - kHome.size()));
      if (pred(f)) {
        if (out) *out = std::move(f);
        return true;
      }
      // The walk runs backwards, so the first frame kept is the newest that failed the predicate.
      if (last.raw.empty()) last = std::move(f);
      // Here begin - 1 would wrap round to npos, and the search would start again from the end
      // without finishing.
      if (begin == 0) break;
      end = begin - 1;
    }
    if (base::Now() >= until) {
      if (out) *out = std::move(last);
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<int> Terminal::WaitExit(base::Duration limit) const {
  base::Time until = base::Now() + limit;
  for (;;) {
    std::string code = ReadFile(exit_);
    // atoi stops at the newline that echo adds. A program killed by a signal shows the shell's 128
    // plus its number, such as 130 for SIGINT.
    if (!code.empty()) return std::atoi(code.c_str());
    if (base::Now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace qev::launcher_e2e
