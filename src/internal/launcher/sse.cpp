/*
 * Builds events from raw body reads in three layers: NextByte refills a fixed buffer, readLine
 * gathers its bytes into lines, and ReadEvent folds lines into one event. Any error is returned
 * without a partial event. A body's final error is kept, so later calls report it again without
 * another read.
 */
#include "internal/launcher/sse.h"

#include "base/strings.h"

namespace qev::launcher {

base::Error eventReader::NextByte(uint8_t* b) {
  while (at_ == have_) {
    if (ended_) return ended_;
    base::IoResult r = body_.Read(buf_);
    have_ = r.n;
    at_ = 0;
    // Bytes that arrive with an error are handed out first; a read with neither is repeated.
    if (r.err) ended_ = r.err;
  }
  *b = buf_[at_++];
  return {};
}

eventReader::LineResult eventReader::readLine() {
  LineResult out;
  for (;;) {
    uint8_t b = 0;
    if (base::Error err = NextByte(&b)) {
      if (base::Is(err, base::kEOF) && !out.line.empty()) return out;
      out.line.clear();
      out.err = err;
      return out;
    }
    if (b == '\n') return out;
    if (b == '\r') continue;
    if (out.line.size() == kMaxSSESize) {
      out.line.clear();
      out.err = kErrSSETooLarge;
      return out;
    }
    out.line.push_back(static_cast<char>(b));
  }
}

eventReader::EventResult eventReader::ReadEvent() {
  EventResult out;
  for (;;) {
    LineResult l = readLine();
    if (l.err) {
      if (base::Is(l.err, base::kEOF) && (!out.event.Event.empty() || !out.event.Data.empty())) {
        return out;
      }
      return EventResult{{}, l.err};
    }
    std::string_view line = l.line;
    if (line.starts_with("event:")) {
      out.event.Event = std::string(base::TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = base::TrimSpace(line.substr(5));
      // The joining line feed counts towards the limit, so two values of 512 KiB are one byte too
      // many.
      if (!out.event.Data.empty()) out.event.Data.push_back('\n');
      if (out.event.Data.size() + value.size() > kMaxSSESize)
        return EventResult{{}, kErrSSETooLarge};
      out.event.Data.append(value);
    } else if (line.empty() && (!out.event.Event.empty() || !out.event.Data.empty())) {
      return out;
    }
  }
}

}  // namespace qev::launcher
