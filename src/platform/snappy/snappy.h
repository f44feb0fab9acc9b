// Streams in the Snappy framing format (format.h) over any reader or writer.
//
// `Writer` compresses every Write at once and writes it on in one or more data chunks of at
// most 65536 uncompressed bytes, one destination write per chunk (the first one led by the
// stream identifier); nothing is held back between writes, so an interactive stream never
// stalls. A chunk that compression does not shrink by at least an eighth is stored instead.
//
// `Reader` reads one chunk at a time, exactly its bytes and nothing ahead, checks its checksum
// and hands out its data as soon as it has arrived. Errors: `kErrCorrupt` for a damaged stream
// (a wrong checksum, a bad length, a stream that does not begin with the identifier),
// `kErrUnsupported` for a reserved unskippable chunk, `kErrUnexpectedEOF` for a stream that ends
// inside a chunk; end of stream at a chunk boundary is `kEOF`.
//
// The first error of either is kept and returned by every later call, until `Reset` starts a
// fresh stream over a new source or destination (dropping buffered data and the error). Each
// owns its buffers (about 141 KiB for a reader, 75 KiB for a writer), so both are meant to be
// pooled. Neither may be used by two tasks at once; the source or destination must outlive its
// use.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace qev::platform::snappy {

inline const base::Error kErrCorrupt = base::NewError("snappy: corrupt input");
inline const base::Error kErrUnsupported = base::NewError("snappy: unsupported input");

class Writer final : public base::Writer {
 public:
  explicit Writer(base::Writer* w);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes a fresh stream to w from the next Write on.
  void Reset(base::Writer* w);
  // Returns len(data) or the error with the bytes of the chunks that went out before it.
  base::IoResult Write(std::span<const uint8_t> data) override;

 private:
  base::Error WriteChunk(std::span<const uint8_t> chunk);

  base::Writer* w_;
  bool wrote_header_ = false;
  base::Error err_;
  std::vector<uint8_t> obuf_;  // one chunk as it goes out
};

class Reader final : public base::Reader {
 public:
  explicit Reader(base::Reader* r);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads a fresh stream from r: the identifier is expected again, buffered data is dropped.
  void Reset(base::Reader* r);
  base::IoResult Read(std::span<uint8_t> buf) override;

 private:
  // Reads the next chunk; fills decoded_ when it is a data chunk.
  base::Error NextChunk();
  base::Error ReadChunkData(size_t len);
  base::Error DecodeCompressed(size_t len);
  base::Error DecodeUncompressed(size_t len);
  base::Error Skip(size_t len);

  base::Reader* r_;
  bool read_header_ = false;  // the stream identifier was seen
  base::Error err_;
  std::vector<uint8_t> decoded_;  // the data of the current chunk
  size_t decoded_begin_ = 0;
  size_t decoded_end_ = 0;
  std::vector<uint8_t> input_;  // the raw data of the current chunk
};

}  // namespace qev::platform::snappy
