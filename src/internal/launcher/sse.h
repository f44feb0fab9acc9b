// The server-sent event stream: lines and events read from a response body.
//
// Lines end at a line feed (not kept); a carriage return is dropped wherever it stands. An event
// is the "event:" and "data:" lines up to a blank line: the name is the last "event:" value and
// the data the "data:" values joined by line feeds, each trimmed of white space; other lines
// (comments beginning with ":", "id:", "retry:") are ignored, and a blank line with nothing
// pending is skipped. At the end of the stream a pending event is returned, then kEOF.
//
// A line or an event's data longer than 1 MiB is a stream error (kErrSSETooLarge), so a peer
// cannot grow the reader's memory without bound.
//
// An EventReader belongs to one task; `body` must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace qev::launcher {

inline constexpr size_t kMaxSSESize = 1 << 20;
inline const base::Error kErrSSETooLarge = base::NewError("SSE line or event exceeds 1 MiB");

struct SSEEvent {
  std::string Event;  // the event's name; empty without an "event:" line
  std::string Data;   // the data as raw bytes (JSON text when present)
};

class eventReader {
 public:
  explicit eventReader(base::Reader& body) : body_(body) {}

  struct [[nodiscard]] EventResult {
    SSEEvent event;
    base::Error err;
  };
  EventResult ReadEvent();

  struct [[nodiscard]] LineResult {
    std::string line;
    base::Error err;
  };
  LineResult readLine();

 private:
  // The next byte of the body, or the error that ended it.
  base::Error NextByte(uint8_t* b);

  base::Reader& body_;
  std::array<uint8_t, 4096> buf_;
  size_t have_ = 0;    // bytes in buf_
  size_t at_ = 0;      // next byte to take
  base::Error ended_;  // the body's final error, once seen
};

}  // namespace qev::launcher
