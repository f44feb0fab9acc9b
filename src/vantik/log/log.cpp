#include "vantik/log/log.h"
#include "base/mutex.h"

#include <cstdio>

#include "base/bytes.h"
#include "vantik/log/line.h"
#include "vantik/log/slot.h"

namespace qev::vantik::log {
namespace {

// Standard output through the C stream, so that log lines and other console output keep their
// order; each line is flushed at once.
class StdoutWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    size_t n = std::fwrite(data.data(), 1, data.size(), stdout);
    bool flushed = std::fflush(stdout) == 0;
    if (n < data.size() || !flushed) return {n, base::kErrShortWrite};
    return {n, base::Error()};
  }
};

// The buffer each thread composes its lines in, kept between lines so that a line costs no
// allocation once the buffer has grown to fit.
thread_local std::string tls_line;

void AppendMessage(std::string& line, std::string_view format,
                   std::span<const base::FormatArg> values) {
  if (values.empty()) {
    line.append(format);
  } else if (!format.empty()) {
    base::AppendFormatArgs(line, format, values);
  } else {
    base::AppendPrintArgs(line, values, false);
  }
}

SharedSlot<Logger>& PackageLoggerSlot() {
  static SharedSlot<Logger> slot(New());
  return slot;
}

}  // namespace

Option WithOutput(std::shared_ptr<base::Writer> out) {
  return Option([out = std::move(out)](Logger& l) { l.out_ = out; });
}

Option WithLevel(Level level) {
  return Option([level](Logger& l) { l.level_ = level; });
}

Option AddCallerSkip(int64_t n) {
  return Option([n](Logger& l) { l.caller_skip_ += n; });
}

Option WithCaller(bool enabled) {
  return Option([enabled](Logger& l) { l.caller_enabled_ = enabled; });
}

Option WithClock(clock::Clock* clock) {
  return Option([clock](Logger& l) { l.clock_ = clock; });
}

std::shared_ptr<Logger> Logger::NewWith(std::initializer_list<Option> options) {
  std::shared_ptr<Logger> logger(new Logger());
  for (const Option& option : options) option.apply(*logger);
  if (!logger->out_) logger->out_ = DefaultOutput();
  if (logger->level_ == Level(0)) logger->level_ = kInfoLevel;
  if (logger->clock_ == nullptr) logger->clock_ = &clock::RealClock();
  return logger;
}

std::shared_ptr<Logger> Logger::CloneWith(std::initializer_list<Option> options) const {
  std::shared_ptr<Logger> logger(new Logger());
  logger->out_ = out_;
  logger->level_ = level_;
  logger->caller_enabled_ = caller_enabled_;
  logger->caller_skip_ = caller_skip_;
  logger->clock_ = clock_;
  for (const Option& option : options) option.apply(*logger);
  return logger;
}

void Logger::Output(Level level, int64_t, const std::source_location& location,
                    std::string_view prefix, std::string_view format,
                    std::span<const base::FormatArg> values) const {
  if (!out_) return;
  base::Time now = clock_->Now();
  // Taken out of the thread's slot, so that a value whose formatting logs cannot clobber it.
  std::string line = std::move(tls_line);
  line.clear();
  std::array<char, kTimeHeaderSize> stamp = FormatTimeHeader(now);
  line.append(stamp.data(), stamp.size());
  line.push_back(' ');
  line.append(level.LogPrefix());
  line.push_back(' ');
  if (caller_enabled_) {
    AppendCallerField(line, location.file_name(), location.line());
    line.push_back(' ');
  }
  line.append(prefix);
  AppendMessage(line, format, values);
  line.push_back('\n');

  auto* level_aware = dynamic_cast<Writer*>(out_.get());
  {
    base::MutexLock lock(out_mu_);
    if (level_aware != nullptr) {
      (void)level_aware->WriteLog(base::AsBytes(line), level, now);  // nowhere else to report to
    } else {
      (void)out_->Write(base::AsBytes(line));  // nowhere else to report to
    }
  }
  line.clear();
  tls_line = std::move(line);
}

std::shared_ptr<base::Writer> DefaultOutput() {
  static const std::shared_ptr<base::Writer> out = std::make_shared<StdoutWriter>();
  return out;
}

std::shared_ptr<Logger> PackageLogger() {
  return PackageLoggerSlot().Load();
}

void SetPackageLogger(std::shared_ptr<Logger> logger) {
  PackageLoggerSlot().Store(std::move(logger));
}

}  // namespace qev::vantik::log
