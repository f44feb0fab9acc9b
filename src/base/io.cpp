/*
 * Loops over single Read and Write calls until a byte goal, the end of the stream or an error is
 * reached. WriteAll calls again after a partial count, whereas Copy treats one as a failure.
 */
#include "base/io.h"

#include <vector>

namespace qev::base {

IoResult ReadAtLeast(Reader& r, std::span<uint8_t> buf, size_t min) {
  size_t n = 0;
  Error err;
  while (n < min && !err) {
    IoResult got = r.Read(buf.subspan(n));
    n += got.n;
    err = got.err;
  }
  // The count is tested before the error, so an error that comes with the byte that reaches `min`
  // is dropped: with min 4, a read of {4, kEOF} succeeds.
  if (n >= min) return {n, {}};
  if (n > 0 && err == kEOF) err = kErrUnexpectedEOF;
  return {n, err};
}

IoResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  return ReadAtLeast(r, buf, buf.size());
}

IoResult WriteAll(Writer& w, std::span<const uint8_t> data) {
  size_t n = 0;
  while (n < data.size()) {
    IoResult put = w.Write(data.subspan(n));
    n += put.n;
    if (put.err) return {n, put.err};
    if (put.n == 0) return {n, kErrShortWrite};
  }
  return {n, {}};
}

CopyResult Copy(Writer& dst, Reader& src, std::span<uint8_t> buf) {
  std::vector<uint8_t> own;
  if (buf.empty()) {
    own.resize(32 * 1024);
    buf = own;
  }
  CopyResult out;
  for (;;) {
    IoResult got = src.Read(buf);
    if (got.n > 0) {
      IoResult put = dst.Write(buf.first(got.n));
      out.n += static_cast<int64_t>(put.n);
      if (put.err) {
        out.err = put.err;
        return out;
      }
      if (put.n != got.n) {
        out.err = kErrShortWrite;
        return out;
      }
    }
    // Looked at only after the write, because a read may deliver its last bytes together with
    // `kEOF`.
    if (got.err) {
      if (got.err != kEOF) out.err = got.err;
      return out;
    }
  }
}

}  // namespace qev::base
