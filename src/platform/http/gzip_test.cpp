/*
 * Tests GzipWriter through a RecordingWriter: one case inflates what arrived and compares it with
 * the input, the other makes the destination fail and expects that error from the calls that
 * follow.
 */
#include "platform/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "base/crypto/testutil.h"

namespace qev::platform::http {
namespace {

TEST(GzipWriter, LargeBodyInManyWritesIsOneGzipStream) {
  std::mt19937 rng(1);
  std::vector<uint8_t> body(300000);
  for (auto& b : body) b = static_cast<uint8_t>(rng());  // incompressible: much output
  base::crypto::testutil::RecordingWriter out;
  GzipWriter gz(out);
  // 43 writes: 42 of 7000 bytes and a last one of 6000.
  for (size_t off = 0; off < body.size(); off += 7000) {
    size_t n = std::min<size_t>(7000, body.size() - off);
    ASSERT_EQ(gz.Write(std::span(body.data() + off, n)).n, n);
  }
  ASSERT_FALSE(gz.Close());
  EXPECT_FALSE(gz.Close()) << "a second close does nothing";
  EXPECT_GT(out.writes.size(), 2u) << "output passes on as it comes";
  // One spare byte leaves room for output longer than the body, which then shows as a size
  // mismatch.
  std::vector<uint8_t> back(body.size() + 1);
  uLongf len = back.size();
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = out.data.data();
  z.avail_in = static_cast<uInt>(out.data.size());
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(len);
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_TRUE(back == body);
}

TEST(GzipWriter, DestinationErrorIsKept) {
  base::crypto::testutil::RecordingWriter out;
  out.hook = [](std::span<const uint8_t>, std::vector<uint8_t>&) -> base::IoResult {
    return {0, base::kErrClosedPipe};
  };
  GzipWriter gz(out);
  std::vector<uint8_t> body(100000, 1);
  (void)gz.Write(body);  // the reader checks what arrives
  EXPECT_EQ(gz.Close(), base::kErrClosedPipe);
  // Write tests the stored error before the closed flag, so this is the pipe's error and not
  // "write after close".
  EXPECT_EQ(gz.Write(body).err, base::kErrClosedPipe);
}

}  // namespace
}  // namespace qev::platform::http
