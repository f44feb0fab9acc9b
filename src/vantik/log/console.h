// Level-aware outputs: the `Writer` interface that receives the level and time of each line
// beside its bytes, and `ConsoleWriter`, which colours a whole line by its level for a terminal.
//
// A logger asks its output, for every line, whether it is a `Writer`; if so it calls WriteLog,
// else the plain Write. ConsoleWriter holds no lock: the logger writes one line at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/io.h"
#include "base/time.h"
#include "vantik/log/level.h"

namespace qev::vantik::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole line (its line feed included) of the given level, logged at `when`.
  virtual base::IoResult WriteLog(std::span<const uint8_t> line, Level level, base::Time when) = 0;
};

class ConsoleWriter : public base::Writer, public Writer {
 public:
  // Forwards to `w`, which is shared with the caller.
  explicit ConsoleWriter(std::shared_ptr<base::Writer> w) : w_(std::move(w)) {}

  // Passes the bytes to the underlying writer unchanged.
  base::IoResult Write(std::span<const uint8_t> data) override;
  // Writes the line wrapped in its level's colour ("\x1b[1;36m" ... "\x1b[0m", the line feed
  // inside) in one call; trace lines go unchanged, levels without a name take info's colour.
  // The count is that of the coloured bytes.
  base::IoResult WriteLog(std::span<const uint8_t> line, Level level, base::Time when) override;

 private:
  std::shared_ptr<base::Writer> w_;
};

std::shared_ptr<ConsoleWriter> NewConsoleWriter(std::shared_ptr<base::Writer> w);

}  // namespace qev::vantik::log
