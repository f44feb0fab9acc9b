/*
 * Moves standard input from one detached thread through a queue to whichever consumer is active:
 * ReadLine, which gathers bytes up to a line feed, or the key reader task, which hands each byte
 * to the key handler. Both start that thread on demand. Output goes straight to the writers, and
 * TerminalSafe is the separate step that cleans outside text beforehand. Key, mute and dashboard
 * state each have their own lock, and the key reader must be stopped before the console goes away.
 */
#include "internal/launcher/console.h"

#include <thread>

#include "base/bytes.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "platform/console/console.h"

namespace qev::launcher {

namespace pconsole = platform::console;

// Standard input and the queue the input reader fills.
struct Console::Input {
  explicit Input(std::shared_ptr<base::Reader> r) : reader(std::move(r)) {}
  std::shared_ptr<base::Reader> reader;
  base::Chan<uint8_t> bytes{256};
  base::Once started;
};

namespace {

// The input reader: one byte per read; CR LF, CR and LF all become one line feed.
void ReadInput(base::Reader& in, base::Chan<uint8_t> bytes) {
  // A CR is sent as a line feed at once, and an LF right after it is swallowed, so Enter takes
  // effect without waiting for a second byte.
  bool after_cr = false;
  uint8_t b = 0;
  for (;;) {
    base::IoResult r = in.Read({&b, 1});
    // Zero bytes without an error is not the end, so the read is repeated; a byte that comes
    // together with an error is still delivered.
    if (r.n == 0) {
      if (r.err) break;
      continue;
    }
    if (after_cr && b == '\n') {
      after_cr = false;
      continue;
    }
    after_cr = b == '\r';
    if (!bytes.Send(after_cr ? uint8_t{'\n'} : b)) break;
  }
  bytes.Close();
}

class StdinReader : public base::Reader {
 public:
  base::IoResult Read(std::span<uint8_t> buf) override { return pconsole::ReadStdin(buf); }
};

}  // namespace

namespace {

bool IsControlRune(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F);
}

}  // namespace

bool HasControlChar(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    // A decoding failure has size 1; a genuine U+FFFD in the text decodes to the same rune with
    // size 3 and is accepted.
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    unsigned char b = static_cast<unsigned char>(text[0]);
    // Among invalid bytes only 0x80 to 0x9F count: a lone 0x9B is reported, a lone 0xFF is not,
    // though TerminalSafe replaces both.
    if (invalid ? (b >= 0x80 && b <= 0x9F) : IsControlRune(r.rune)) return true;
    text.remove_prefix(r.size);
  }
  return false;
}

std::string TerminalSafe(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    // Tested first because a line feed is itself a control rune; CR and tab are replaced even when
    // line feeds are kept.
    if (keep_line_feeds && r.rune == '\n') {
      out.push_back('\n');
    } else if (invalid || IsControlRune(r.rune)) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

Desktop PlatformDesktop() {
  return Desktop{&pconsole::IsConsole, &pconsole::EnableTerminal, &pconsole::CopyToClipboard,
                 &pconsole::OpenExternalURL};
}

Console::Console(std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
                 std::shared_ptr<base::Writer> err, Desktop desktop)
    : input_(std::make_shared<Input>(std::move(in))),
      out_(std::move(out)),
      err_(std::move(err)),
      desktop_(std::move(desktop)) {}

Console::~Console() {
  StopKeyReader();
}

void Console::StartInputReader() {
  input_->started.Do([this] {
    // The thread owns a reference to Input and does not capture the console, so a read still
    // blocked after destruction keeps its reader and queue alive.
    std::shared_ptr<Input> input = input_;
    std::thread([input] { ReadInput(*input->reader, input->bytes); }).detach();
  });
}

std::string Console::ReadLine() {
  return *ReadLine(base::Background());
}

std::optional<std::string> Console::ReadLine(const base::Context& ctx, bool* ended) {
  StartInputReader();
  std::string line;
  for (;;) {
    std::optional<uint8_t> b;
    if (base::Select(base::RecvCase(input_->bytes, &b), base::DoneCase(ctx.Done())) == 1) {
      return std::nullopt;
    }
    // Rewritten for each receive, so text ended by a closed queue gives true; if the context ends
    // before the first byte, the caller's value stays untouched.
    if (ended) *ended = !b;
    if (!b || *b == '\n') break;
    line.push_back(static_cast<char>(*b));
  }
  return std::string(base::TrimSpace(line));
}

void Console::StartKeyReader() {
  base::MutexLock lock(key_mu_);
  // A task that ended with the input still counts as running until StopKeyReader resets the flag.
  if (key_reader_running_) return;
  key_reader_running_ = true;
  // Each run needs a new signal, as the one closed by the last stop would end the new task
  // immediately.
  key_stop_ = base::DoneSignal();
  StartInputReader();
  base::Chan<uint8_t> bytes = input_->bytes;
  key_task_ = base::Go([this, bytes, stop = key_stop_] {
    for (;;) {
      std::optional<uint8_t> b;
      if (base::Select(base::RecvCase(bytes, &b), base::DoneCase(stop)) == 1 || !b) break;
      std::function<void(uint8_t)> handler;
      {
        base::MutexLock lock(key_mu_);
        handler = key_handler_;
      }
      if (handler) handler(*b);
    }
  });
}

void Console::StopKeyReader() {
  base::DoneSignal stop;
  base::Task task;
  bool running;
  {
    base::MutexLock lock(key_mu_);
    key_handler_ = nullptr;
    running = key_reader_running_;
    key_reader_running_ = false;
    stop = key_stop_;
    // Moved out so that the join happens without key_mu_, which the task locks for each byte;
    // joining under the lock could deadlock.
    task = std::move(key_task_);
  }
  if (!running) return;
  stop.Close();
  task.Join();
}

void Console::SetKeyHandler(std::function<void(uint8_t)> handler) {
  base::MutexLock lock(key_mu_);
  key_handler_ = std::move(handler);
}

void Console::SetOutputMuted(bool muted) {
  base::MutexLock lock(mute_mu_);
  muted_ = muted;
}

bool Console::IsOutputMuted() const {
  base::MutexLock lock(mute_mu_);
  return muted_;
}

void Console::Print(std::string_view text) {
  if (!text.empty()) (void)out_->Write(base::AsBytes(text));  // nowhere else to report to
}

void Console::PrintErr(std::string_view text) {
  if (!text.empty()) (void)err_->Write(base::AsBytes(text));  // nowhere else to report to
}

void Console::SetActiveDashboard(std::shared_ptr<Dashboard> dashboard) {
  base::MutexLock lock(dash_mu_);
  active_dashboard_ = std::move(dashboard);
}

std::shared_ptr<Dashboard> Console::CurrentDashboard() const {
  base::MutexLock lock(dash_mu_);
  return active_dashboard_;
}

Console& ProcessConsole() {
  // Never deleted, so no destructor runs at exit and late users still find a live console.
  static Console* console = new Console(std::make_shared<StdinReader>(), pconsole::Stdout(),
                                        pconsole::Stderr(), PlatformDesktop());
  return *console;
}

}  // namespace qev::launcher
