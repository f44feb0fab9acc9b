#include "vantik/log/console.h"

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace qev::vantik::log {
namespace {

// A brush colours a text with a terminal colour code; the empty code leaves it unchanged.
struct Brush {
  std::string_view code;
};

// Levels 1 to 5 in order.
constexpr Brush kBrushes[] = {{""}, {"1;36"}, {"1;34"}, {"1;33"}, {"1;31"}};

Brush ColorBrushByLevel(Level level) {
  if (level >= kTraceLevel && level <= kErrorLevel) return kBrushes[level.value() - 1];
  return kBrushes[kInfoLevel.value() - 1];
}

}  // namespace

base::IoResult ConsoleWriter::Write(std::span<const uint8_t> data) {
  return w_->Write(data);
}

base::IoResult ConsoleWriter::WriteLog(std::span<const uint8_t> line, Level level, base::Time) {
  Brush brush = ColorBrushByLevel(level);
  if (brush.code.empty()) return w_->Write(line);
  std::string painted;
  painted.reserve(line.size() + brush.code.size() + 7);
  painted.append("\x1b[").append(brush.code).append("m");
  painted.append(base::AsString(line));
  painted.append("\x1b[0m");
  return w_->Write(base::AsBytes(painted));
}

std::shared_ptr<ConsoleWriter> NewConsoleWriter(std::shared_ptr<base::Writer> w) {
  return std::make_shared<ConsoleWriter>(std::move(w));
}

}  // namespace qev::vantik::log
