// Byte streams: the small reader/writer/closer interfaces and the helpers over them.
//
// An I/O call returns a count and an error together (`IoResult`), since data may come with an
// error. Readers return at least one byte or an error; end of stream is `kEOF` (data may come
// with it). Writers accept every byte or return an error: a count below the length always comes
// with an error.
//
// The helpers hold no state; whether a reader or writer may be used from several threads at
// once is up to its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace qev::base {

struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Reads exactly buf.size() bytes. Nothing read at end of stream gives `kEOF`; part of the bytes
// gives `kErrUnexpectedEOF` with the count; any other error is returned with the count.
IoResult ReadFull(Reader& r, std::span<uint8_t> buf);

// Reads until at least `min` bytes are in buf (min <= buf.size()); errors as ReadFull.
IoResult ReadAtLeast(Reader& r, std::span<uint8_t> buf, size_t min);

// Writes all of `data`, calling Write again after a partial count without error; a writer that
// accepts nothing and reports nothing gives `kErrShortWrite`.
IoResult WriteAll(Writer& w, std::span<const uint8_t> data);

struct [[nodiscard]] CopyResult {
  int64_t n = 0;
  Error err;
};

// Copies from src to dst until src ends (end of stream is success) or either fails; returns the
// bytes written. Uses `buf` as the transfer buffer, or a 32 KiB buffer of its own when empty.
CopyResult Copy(Writer& dst, Reader& src, std::span<uint8_t> buf = {});

}  // namespace qev::base
