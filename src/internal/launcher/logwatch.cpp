/*
 * Passes log output on to the console writer and, on the way, looks for the token refusal and
 * feeds the dashboard. A line of known level enters through WriteLog, which watches and prints it
 * by separate level tests; a chunk of unknown level enters through Write and takes both steps.
 * Watching comes before printing, so a muted console or a high print level does not hide a
 * refusal. NewLauncherLogger builds this chain, and SetupLogger installs it for the process.
 */
#include "internal/launcher/logwatch.h"

#include <algorithm>

#include "base/bytes.h"
#include "internal/launcher/console.h"
#include "internal/launcher/dashboard.h"
#include "pkg/util/log/log.h"
#include "vantik/log/line.h"

namespace qev::launcher {

namespace vlog = vantik::log;

void AuthMismatchSignal::notify() {
  int expected = 0;
  // The exchange succeeds for just one of several tasks that see the refusal at once, so only that
  // one queues a value until the flag is lowered.
  if (flag_.compare_exchange_strong(expected, 1)) queue_.TrySend(true);
}

void AuthMismatchSignal::reset() {
  flag_.store(0);
  queue_.TryRecv();
}

void AuthMismatchSignal::clear() {
  flag_.store(0);
}

AuthMismatchSignal& ProcessAuthMismatch() {
  // Created on first use and never deleted, so tasks that still log while the process exits find
  // it alive.
  static AuthMismatchSignal* signal = new AuthMismatchSignal();
  return *signal;
}

bool IsLocalServiceLine(std::string_view line) {
  // "2006-01-02 15:04:05.000 [I] [proxy/proxy.cpp:12] ...": the caller field follows the time
  // stamp and the level tag.
  size_t at = vlog::kTimeHeaderSize + 5;
  // A line without a caller field at this position counts as not local, so it still goes to the
  // dashboard.
  if (line.size() <= at || line[at] != '[') return false;
  size_t end = line.find(']', at);
  if (end == std::string_view::npos) return false;
  std::string_view caller = line.substr(at + 1, end - at - 1);
  // Only the start of the caller counts: "proxy/proxy.cpp:12" matches, while a path with "proxy/"
  // further in does not.
  return caller.starts_with("proxy/") || caller.starts_with("health/");
}

mismatchWriter::mismatchWriter(std::shared_ptr<base::Writer> w, Console* console,
                               AuthMismatchSignal* signal, vlog::Level print_level)
    : w_(std::move(w)), console_(console), signal_(signal), print_level_(print_level) {}

void mismatchWriter::Watch(std::span<const uint8_t> data, bool to_dashboard) {
  if (base::AsString(data).find(kTokenMismatchText) != std::string_view::npos) signal_->notify();
  if (!to_dashboard) return;
  // The shared pointer keeps the dashboard alive for the whole call, even if another task replaces
  // it meanwhile.
  if (std::shared_ptr<Dashboard> dash = console_->CurrentDashboard()) dash->handleLog(data);
}

base::IoResult mismatchWriter::Print(std::span<const uint8_t> data, bool one_line) {
  // Muted output is reported as fully written, so the caller sees neither an error nor a short
  // write.
  if (console_->IsOutputMuted()) return {data.size(), base::Error()};
  // Log lines carry texts of the relay and of the network: made TerminalSafe, with the line
  // feeds that end lines kept (for a whole line only its last one, so none can forge another).
  std::string_view text = base::AsString(data);
  std::string safe;
  for (;;) {
    // For "a\nb\n" as one line, end is 3 and "a\nb" goes through TerminalSafe as one piece; as a
    // chunk, it is split into "a" and "b" and both line feeds are kept.
    size_t end = one_line ? (text.ends_with('\n') ? text.size() - 1 : std::string_view::npos)
                          : text.find('\n');
    safe += TerminalSafe(text.substr(0, end));
    if (end == std::string_view::npos) break;
    safe.push_back('\n');
    text.remove_prefix(end + 1);
    if (text.empty()) break;
  }
  base::IoResult r = w_->Write(base::AsBytes(safe));
  if (r.err) return r;
  // Reports the size of the input, because the text made TerminalSafe can differ in length.
  return {data.size(), base::Error()};
}

base::IoResult mismatchWriter::Write(std::span<const uint8_t> data) {
  Watch(data, true);
  return Print(data, false);
}

base::IoResult mismatchWriter::WriteLog(std::span<const uint8_t> line, vlog::Level level,
                                        base::Time) {
  if (level >= vlog::kInfoLevel) Watch(line, !IsLocalServiceLine(base::AsString(line)));
  // This test must follow the watch: with a print level above info, an info line is dropped here
  // only after it has been searched.
  if (level < print_level_) return {line.size(), base::Error()};
  return Print(line, true);
}

std::shared_ptr<vlog::Logger> NewLauncherLogger(std::string_view level_text, Console* console,
                                                AuthMismatchSignal* signal) {
  // This level becomes the writer's print threshold, while the logger's own is lowered to info at
  // most. At debug both are debug; at error the logger passes info and the writer prints only from
  // error up.
  vlog::Level level = vlog::ParseLevel(level_text).first;
  auto out = std::make_shared<mismatchWriter>(vlog::NewConsoleWriter(console->out()), console,
                                              signal, level);
  // The logger passes info lines even when fewer are printed, so the watch sees them.
  return vlog::New(vlog::WithCaller(true), vlog::AddCallerSkip(1),
                   vlog::WithLevel(std::min(level, vlog::kInfoLevel)), vlog::WithOutput(out));
}

void SetupLogger(std::string_view level_text) {
  std::shared_ptr<vlog::Logger> logger =
      NewLauncherLogger(level_text, &ProcessConsole(), &ProcessAuthMismatch());
  // Both installations share one logger, so lines logged through either pass the same watch.
  vlog::SetPackageLogger(logger);
  util::log::SetDefaultLogger(logger);
}

}  // namespace qev::launcher
