/*
 * Keeps the process-wide default logger in a shared slot, built on first use, and turns byte
 * writes into log entries through whichever logger the slot holds at that moment.
 */
#include "pkg/util/log/log.h"

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/task.h"
#include "vantik/log/slot.h"

namespace qev::util::log {
namespace {

namespace vlog = vantik::log;

vlog::SharedSlot<vlog::Logger>& DefaultLoggerSlot() {
  static vlog::SharedSlot<vlog::Logger> slot(
      vlog::New(vlog::WithCaller(true), vlog::AddCallerSkip(1), vlog::WithLevel(vlog::kInfoLevel)));
  // Work refused for want of a task or of memory is told through the logger in force too.
  static const bool refusals_logged = [] {
    // Looks the logger up on each refusal instead of capturing it, so a later `SetDefaultLogger`
    // applies here too.
    base::SetRefusalLog([](const std::string& line) { DefaultLogger()->Warnf("%s", line); });
    return true;
  }();
  (void)refusals_logged;
  return slot;
}

}  // namespace

std::shared_ptr<vantik::log::Logger> DefaultLogger() {
  return DefaultLoggerSlot().Load();
}

void SetDefaultLogger(std::shared_ptr<vantik::log::Logger> logger) {
  DefaultLoggerSlot().Store(std::move(logger));
}

base::IoResult WriteLogger::Write(std::span<const uint8_t> data) {
  std::string_view text = base::AsString(data);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  DefaultLogger()->Log(vantik::log::Located<Level>(level_, std::source_location::current()),
                       offset_, text);
  // Reports the full length, stripped newlines included, since a smaller count would look like a
  // short write to the caller.
  return {data.size(), base::Error()};
}

std::shared_ptr<WriteLogger> NewWriteLogger(Level level, int64_t offset) {
  return std::make_shared<WriteLogger>(level, offset);
}

}  // namespace qev::util::log
