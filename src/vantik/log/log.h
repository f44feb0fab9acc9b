// The line logger through which every log line is written.
//
// A `Logger` filters by level and composes one complete line
//
//   2026-12-14 15:04:05.123 [I] [client/service.cpp:301] [a1b2c3] [web] login to server success
//
// (time stamp, level tag, the caller field when enabled, the prefix, the message, a line feed)
// and hands it to its output in a single write under its own lock, so lines of concurrent tasks
// never interleave. An output that is also a level-aware `Writer` (console.h) gets WriteLog.
//
// Messages: without values the format is written as it stands ("100%" stays "100%"); with
// values and a format, the format's verbs are filled (base/format.h); with values and no format,
// the values in default form, a blank between two neighbours when neither is a text.
//
// The caller field names the code that called the logging operation: its location is captured
// at the call (a defaulted std::source_location on the format or first value). The call-level
// counts (`callerSkip`, the depth of Log/Logf) are kept but name no other frame.
//
// Loggers are shared by std::shared_ptr and never change after New or WithOptions returns; any
// number of threads may log through one at once. The output's Write is called with the logger's
// lock held, so an output must never log through the same logger. The clock, when given, must
// outlive every logger that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"
#include "base/mutex.h"
#include "vantik/clock/clock.h"
#include "vantik/log/console.h"
#include "vantik/log/level.h"

namespace qev::vantik::log {

class Logger;

// A value carried together with the source location of the call it was passed to: the location
// is taken where the argument is converted, which is the caller's line.
template <class T>
class Located {
 public:
  template <class U>
  requires std::constructible_from<T, const U&> Located(
      const U& value, std::source_location location = std::source_location::current())
      : value_(value), location_(location) {}

  const T& value() const { return value_; }
  const std::source_location& location() const { return location_; }

 private:
  T value_;
  std::source_location location_;
};

// A format text with the caller's location.
using LocatedFormat = Located<std::string_view>;

// The first value of a message without a format, referred to (not copied) for the call, with
// the caller's location.
class LocatedValue {
 public:
  template <class T>
  LocatedValue(const T& value, std::source_location location = std::source_location::current())
      : arg_(base::MakeFormatArg(value)), location_(location) {}

  const base::FormatArg& arg() const { return arg_; }
  const std::source_location& location() const { return location_; }

 private:
  base::FormatArg arg_;
  std::source_location location_;
};

// The logging operations, alike for Logger (no prefix) and Entry (its prefix). None reports a
// failed write.
template <class Self>
class LogOperations {
 public:
  template <class... A>
  void Trace(const LocatedValue& first, const A&... rest) const {
    Values(kTraceLevel, first, rest...);
  }
  template <class... A>
  void Debug(const LocatedValue& first, const A&... rest) const {
    Values(kDebugLevel, first, rest...);
  }
  template <class... A>
  void Info(const LocatedValue& first, const A&... rest) const {
    Values(kInfoLevel, first, rest...);
  }
  template <class... A>
  void Warn(const LocatedValue& first, const A&... rest) const {
    Values(kWarnLevel, first, rest...);
  }
  template <class... A>
  void Error(const LocatedValue& first, const A&... rest) const {
    Values(kErrorLevel, first, rest...);
  }

  template <class... A>
  void Tracef(const LocatedFormat& format, const A&... values) const {
    Format(kTraceLevel, 0, format, values...);
  }
  template <class... A>
  void Debugf(const LocatedFormat& format, const A&... values) const {
    Format(kDebugLevel, 0, format, values...);
  }
  template <class... A>
  void Infof(const LocatedFormat& format, const A&... values) const {
    Format(kInfoLevel, 0, format, values...);
  }
  template <class... A>
  void Warnf(const LocatedFormat& format, const A&... values) const {
    Format(kWarnLevel, 0, format, values...);
  }
  template <class... A>
  void Errorf(const LocatedFormat& format, const A&... values) const {
    Format(kErrorLevel, 0, format, values...);
  }

  // Values without a format at any level; `depth` is kept for callers that count frames.
  template <class... A>
  void Log(const Located<Level>& level, int64_t depth, const A&... values) const {
    const auto& logger = static_cast<const Self&>(*this).logger();
    if (!logger.Passes(level.value())) return;
    const base::FormatArg args[] = {base::FormatArg(), base::MakeFormatArg(values)...};
    logger.Output(level.value(), depth, level.location(), Prefix(), "", std::span(args).subspan(1));
  }
  // A format with values at any level.
  template <class... A>
  void Logf(Level level, int64_t depth, const LocatedFormat& format, const A&... values) const {
    Format(level, depth, format, values...);
  }

 private:
  std::string_view Prefix() const { return static_cast<const Self&>(*this).prefix(); }

  template <class... A>
  void Values(Level level, const LocatedValue& first, const A&... rest) const {
    const auto& logger = static_cast<const Self&>(*this).logger();
    if (!logger.Passes(level)) return;
    const base::FormatArg args[] = {first.arg(), base::MakeFormatArg(rest)...};
    logger.Output(level, 0, first.location(), Prefix(), "", args);
  }

  template <class... A>
  void Format(Level level, int64_t depth, const LocatedFormat& format, const A&... values) const {
    const auto& logger = static_cast<const Self&>(*this).logger();
    if (!logger.Passes(level)) return;
    const base::FormatArg args[] = {base::FormatArg(), base::MakeFormatArg(values)...};
    logger.Output(level, depth, format.location(), Prefix(), format.value(),
                  std::span(args).subspan(1));
  }
};

// A logger bound to a fixed prefix, written between the caller field and the message as it
// stands (callers supply their own brackets and trailing blank). A small value; copy freely.
class Entry : public LogOperations<Entry> {
 public:
  Entry(std::shared_ptr<const Logger> logger, std::string prefix)
      : logger_(std::move(logger)), prefix_(std::move(prefix)) {}

  const Logger& logger() const { return *logger_; }
  std::string_view prefix() const { return prefix_; }

 private:
  std::shared_ptr<const Logger> logger_;
  std::string prefix_;
};

// Changes a logger under construction (New, WithOptions).
class Option {
 public:
  explicit Option(std::function<void(Logger&)> apply) : apply_(std::move(apply)) {}
  void apply(Logger& logger) const { apply_(logger); }

 private:
  std::function<void(Logger&)> apply_;
};

// The output; nullptr (only through WithOptions) makes a logger that writes nothing.
Option WithOutput(std::shared_ptr<base::Writer> out);
// The minimum level written.
Option WithLevel(Level level);
// Adds n to the logger's callerSkip (two such options add up).
Option AddCallerSkip(int64_t n);
// Whether the caller field is written.
Option WithCaller(bool enabled);
// The time source of the line stamps (tests use a fake clock); it must outlive the logger.
Option WithClock(clock::Clock* clock);

class Logger : public std::enable_shared_from_this<Logger>, public LogOperations<Logger> {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A new logger with the settings of this one (the defaults of New are not applied again) and
  // a lock of its own, then the options applied in order. This logger is unchanged.
  template <class... O>
  std::shared_ptr<Logger> WithOptions(const O&... options) const {
    return CloneWith({options...});
  }
  // This logger bound to `prefix`.
  Entry WithPrefix(std::string prefix) const {
    return Entry(shared_from_this(), std::move(prefix));
  }

  Level level() const { return level_; }
  bool caller_enabled() const { return caller_enabled_; }
  int64_t caller_skip() const { return caller_skip_; }

  const Logger& logger() const { return *this; }
  std::string_view prefix() const { return {}; }

  // Whether a line of `level` is written: the whole cost of a filtered line.
  bool Passes(Level level) const { return level >= level_; }
  // Composes and writes one line. `values` fill `format` when both are given; without a format
  // they are printed in default form; without values the format is the message as it stands.
  void Output(Level level, int64_t depth, const std::source_location& location,
              std::string_view prefix, std::string_view format,
              std::span<const base::FormatArg> values) const;

 private:
  template <class... O>
  friend std::shared_ptr<Logger> New(const O&... options);
  friend Option WithOutput(std::shared_ptr<base::Writer> out);
  friend Option WithLevel(Level level);
  friend Option AddCallerSkip(int64_t n);
  friend Option WithCaller(bool enabled);
  friend Option WithClock(clock::Clock* clock);

  Logger() = default;
  static std::shared_ptr<Logger> NewWith(std::initializer_list<Option> options);
  std::shared_ptr<Logger> CloneWith(std::initializer_list<Option> options) const;

  mutable base::Mutex out_mu_;  // held only while a finished line is written to out_
  std::shared_ptr<base::Writer> out_;
  Level level_;
  bool caller_enabled_ = false;
  int64_t caller_skip_ = 0;  // kept for the settings' arithmetic; the location is the call site
  clock::Clock* clock_ = nullptr;
};

// A new logger: the options in order, then the defaults for what they left unset (output
// DefaultOutput(), level info, the wall clock). The caller field is off unless an option sets it.
template <class... O>
std::shared_ptr<Logger> New(const O&... options) {
  return Logger::NewWith({options...});
}

// The output of loggers built without one: standard output.
std::shared_ptr<base::Writer> DefaultOutput();

// The package-level logger (New() at start), replaceable at start while other threads may log.
std::shared_ptr<Logger> PackageLogger();
void SetPackageLogger(std::shared_ptr<Logger> logger);

}  // namespace qev::vantik::log
