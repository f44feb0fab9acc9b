/*
 * Runs one zlib stream whose output passes through a 32 KiB buffer to the destination. Write and
 * Close share Deflate, which drains the compressor before it returns. The first error is stored,
 * and later calls return it without touching the stream again.
 */
#include "platform/http/gzip.h"

#include <zlib.h>

#include <vector>

#include "base/format.h"

namespace qev::platform::http {

struct GzipWriter::State {
  z_stream z{};
  // Set once deflateInit2 has succeeded; only then may the destructor call deflateEnd.
  bool ready = false;
  std::vector<uint8_t> out = std::vector<uint8_t>(32 * 1024);
};

GzipWriter::GzipWriter(base::Writer& dst) : dst_(dst), state_(std::make_unique<State>()) {
  // Window bits 15 + 16: the gzip wrapper rather than zlib's.
  int rc =
      deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_OK) {
    state_->ready = true;
  } else {
    err_ = base::Errorf("gzip: cannot start the compressor (%d)", rc);
  }
}

GzipWriter::~GzipWriter() {
  if (state_->ready) deflateEnd(&state_->z);
}

base::Error GzipWriter::Deflate(std::span<const uint8_t> in, bool finish) {
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z.next_out = state_->out.data();
    z.avail_out = static_cast<uInt>(state_->out.size());
    int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as after an empty
    // write.
    if (rc == Z_STREAM_ERROR) return base::NewError("gzip: compressor failed");
    size_t have = state_->out.size() - z.avail_out;
    if (have > 0) {
      base::IoResult w = base::WriteAll(dst_, std::span(state_->out.data(), have));
      if (w.err) return w.err;
    }
    // A full buffer may mean that more output is waiting, so only spare room ends a plain write.
    // When finishing, only Z_STREAM_END shows that the trailer is out.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

base::IoResult GzipWriter::Write(std::span<const uint8_t> data) {
  if (err_) return {0, err_};
  if (closed_) return {0, base::NewError("gzip: write after close")};
  if (base::Error err = Deflate(data, false)) {
    err_ = err;
    return {0, err};
  }
  return {data.size(), {}};
}

base::Error GzipWriter::Close() {
  if (closed_ || err_) return err_;
  closed_ = true;
  err_ = Deflate({}, true);
  return err_;
}

}  // namespace qev::platform::http
