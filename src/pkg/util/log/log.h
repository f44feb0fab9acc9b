// The program-wide logger and the helpers that log through it.
//
// `DefaultLogger()` is the logger every line of the system goes through: at start a logger on
// standard output at info level with the caller field on and callerSkip 1; the launcher replaces
// it once with SetDefaultLogger. Each call below reads the logger in force at that moment, and
// the replacement is safe while other threads log.
//
// Errorf, Warnf, Infof and Tracef log through it without a prefix; their caller field names the
// code that called them. `WriteLogger` turns each chunk written to it into one line at a fixed
// level, for facilities that write their own messages to a byte writer.
//
// Everything here may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>

#include "base/io.h"
#include "vantik/log/log.h"

namespace qev::util::log {

using vantik::log::Level;
using vantik::log::LocatedFormat;

std::shared_ptr<vantik::log::Logger> DefaultLogger();
// Installs `logger` (not null) as the program-wide logger.
void SetDefaultLogger(std::shared_ptr<vantik::log::Logger> logger);

template <class... A>
void Errorf(const LocatedFormat& format, const A&... values) {
  DefaultLogger()->Errorf(format, values...);
}
template <class... A>
void Warnf(const LocatedFormat& format, const A&... values) {
  DefaultLogger()->Warnf(format, values...);
}
template <class... A>
void Infof(const LocatedFormat& format, const A&... values) {
  DefaultLogger()->Infof(format, values...);
}
template <class... A>
void Tracef(const LocatedFormat& format, const A&... values) {
  DefaultLogger()->Tracef(format, values...);
}

// A byte writer that logs each chunk as one line of `level` through DefaultLogger(): the line
// feeds at its end are dropped, those inside kept. Write always accepts the whole chunk. Its
// caller field names WriteLogger itself (the writer is called by another facility, whose call
// sites are not known here); `offset` is kept as the depth of the line.
class WriteLogger : public base::Writer {
 public:
  WriteLogger(Level level, int64_t offset) : level_(level), offset_(offset) {}

  base::IoResult Write(std::span<const uint8_t> data) override;

  Level level() const { return level_; }
  int64_t offset() const { return offset_; }

 private:
  Level level_;
  int64_t offset_;
};

std::shared_ptr<WriteLogger> NewWriteLogger(Level level, int64_t offset);

}  // namespace qev::util::log
