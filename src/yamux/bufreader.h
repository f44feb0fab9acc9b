// The session's buffered reader over its connection (internal to the module).
//
// Headers and small payloads come out of one 64 KiB buffer, so that one read of the connection
// brings in several small frames; a read of at least a buffer's size while the buffer is empty
// goes straight to the connection, so large payloads move from the socket into a stream's
// receive buffer without passing through this one.
//
// Only the session's receive task uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/io.h"

namespace qev::yamux {

class BufReader final : public base::Reader {
 public:
  static constexpr size_t kSize = 64 * 1024;

  // `src` must outlive the reader.
  explicit BufReader(base::Reader& src) : src_(src), buf_(new uint8_t[kSize]) {}
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  base::IoResult Read(std::span<uint8_t> p) override;

  // Reads and drops n bytes; returns how many were dropped and the error that stopped it.
  base::IoResult Discard(size_t n);

 private:
  // Reads once from the source into the empty buffer.
  void Fill();

  base::Reader& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t r_ = 0;     // next byte to hand out
  size_t w_ = 0;     // end of the buffered bytes
  base::Error err_;  // an error that came with the last bytes, returned once they are read
};

}  // namespace qev::yamux
