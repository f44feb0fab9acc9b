// Prefix loggers: an ordered list of named prefixes, rendered once into a prefix text such as
// "[a1b2c3] [web] ", that a task carries in its context. A component derives its own from the
// one in its context (Spawn, then AddPrefix with its name), so that its lines carry the run id
// of the control session and then the proxy or visitor name. Every line goes through the
// program-wide logger (pkg/util/log), the prefix between the caller field and the message.
//
// Prefix loggers are shared by std::shared_ptr. One may be changed (AddPrefix after each login)
// while other tasks log through it: changes are serialised, and each line uses the prefix text
// in force when it was logged, never a half-changed one. Everything here may be used from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "pkg/util/log/log.h"

namespace qev::util::xlog {

using vantik::log::LocatedFormat;

// One prefix: `Name` identifies it for replacement, `Value` is shown, lower `Priority` values
// are shown first (0 or less counts as 10).
struct LogPrefix {
  std::string Name;
  std::string Value;
  int64_t Priority = 0;

  bool operator==(const LogPrefix&) const = default;
};

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the value and priority of the prefix of the same name, or appends the prefix; the
  // list is then kept sorted by priority (stable, so equal priorities keep their order of
  // addition). Returns this logger.
  Logger& AddPrefix(LogPrefix prefix);
  // AddPrefix with name and value `value` and priority 10.
  Logger& AppendPrefix(const std::string& value);
  // Empties the list; returns the previous one.
  std::vector<LogPrefix> ResetPrefixes();
  // A new logger with a copy of this one's prefixes; later changes to either leave the other be.
  std::shared_ptr<Logger> Spawn() const;

  // The rendered prefixes: "[" + value + "] " for each, in order; empty without prefixes.
  std::string prefix_string() const { return *Snapshot(); }
  std::vector<LogPrefix> prefixes() const;

  template <class... A>
  void Errorf(const LocatedFormat& format, const A&... values) const {
    Logf(vantik::log::kErrorLevel, format, values...);
  }
  template <class... A>
  void Warnf(const LocatedFormat& format, const A&... values) const {
    Logf(vantik::log::kWarnLevel, format, values...);
  }
  template <class... A>
  void Infof(const LocatedFormat& format, const A&... values) const {
    Logf(vantik::log::kInfoLevel, format, values...);
  }
  template <class... A>
  void Debugf(const LocatedFormat& format, const A&... values) const {
    Logf(vantik::log::kDebugLevel, format, values...);
  }
  template <class... A>
  void Tracef(const LocatedFormat& format, const A&... values) const {
    Logf(vantik::log::kTraceLevel, format, values...);
  }

 private:
  template <class... A>
  void Logf(vantik::log::Level level, const LocatedFormat& format, const A&... values) const {
    auto logger = log::DefaultLogger();
    if (!logger->Passes(level)) return;
    logger->WithPrefix(*Snapshot()).Logf(level, 0, format, values...);
  }
  std::shared_ptr<const std::string> Snapshot() const;
  void RenderLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::vector<LogPrefix> prefixes_ GUARDED_BY(mu_);  // sorted by Priority
  // The rendered prefixes; replaced whole on every change, so readers keep a consistent text.
  std::shared_ptr<const std::string> prefix_string_ GUARDED_BY(mu_) =
      std::make_shared<const std::string>();
};

// A new logger without prefixes.
std::shared_ptr<Logger> New();

// A child of `ctx` that carries `logger`.
base::Context NewContext(const base::Context& ctx, std::shared_ptr<Logger> logger);
// The logger `ctx` carries (the same object), or a new empty one, stored nowhere, when none.
std::shared_ptr<Logger> FromContextSafe(const base::Context& ctx);

// A byte writer that hands each chunk, white space trimmed at both ends (possibly to nothing),
// to a function taking one text. Write always accepts the whole chunk.
class LogWriter : public base::Writer {
 public:
  explicit LogWriter(std::function<void(std::string_view)> log_func)
      : log_func_(std::move(log_func)) {}

  base::IoResult Write(std::span<const uint8_t> data) override;

 private:
  std::function<void(std::string_view)> log_func_;
};

// A LogWriter that logs each chunk at trace level through `logger`.
std::shared_ptr<LogWriter> NewTraceWriter(std::shared_ptr<Logger> logger);

}  // namespace qev::util::xlog
