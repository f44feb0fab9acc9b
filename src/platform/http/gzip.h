// A gzip stream writer (RFC 1952) over any writer, at zlib's default compression level.
//
// Written data is compressed as it comes and passed on whenever the compressor has output;
// `Close` writes the rest and the trailer (a `Close` without any write gives the gzip form of an
// empty body). One task at a time; the destination must outlive the writer.
#pragma once

#include <memory>

#include "base/io.h"

namespace qev::platform::http {

class GzipWriter final : public base::Writer {
 public:
  explicit GzipWriter(base::Writer& dst);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::IoResult Write(std::span<const uint8_t> data) override;
  // Finishes the stream; later calls do nothing. The first error is kept.
  base::Error Close();

 private:
  struct State;
  base::Error Deflate(std::span<const uint8_t> in, bool finish);

  base::Writer& dst_;
  std::unique_ptr<State> state_;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace qev::platform::http
