/*
 * Checks the stream helpers against two in-memory fakes whose piece size and failure point are set
 * by each case. ChunkReader splits its text over several reads and then ends with a chosen error;
 * ChunkWriter records what it took and can stall or fail at a limit. The tests compare counts and
 * errors, and in several cases the bytes too.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"

namespace qev::base {
namespace {

// Hands out its text in pieces of at most `chunk` bytes, then `end` (kEOF by default).
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, size_t chunk, Error end = kEOF)
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return {0, end_};
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string text_;
  size_t chunk_;
  Error end_;
  size_t pos_ = 0;
};

// Accepts at most `chunk` bytes a call (0 means it stalls) and fails once `limit` is reached.
class ChunkWriter : public Writer {
 public:
  ChunkWriter(size_t chunk, size_t limit = SIZE_MAX) : chunk_(chunk), limit_(limit) {}
  IoResult Write(std::span<const uint8_t> data) override {
    if (got.size() >= limit_) return {0, kErrClosedPipe};
    size_t n = std::min({data.size(), chunk_, limit_ - got.size()});
    got.append(AsString(data.first(n)));
    // A piece cut by the limit gives a short count without an error, and the call after it fails.
    // The WriteAll and Copy cases below rest on this difference.
    return {n, {}};
  }
  std::string got;

 private:
  size_t chunk_;
  size_t limit_;
};

TEST(Io, ReadFullOutcomes) {
  struct Case {
    std::string text;
    size_t want;
    size_t n;
    Error err;
  };
  const Case cases[] = {
      {"abcdef", 6, 6, {}}, {"abcdefgh", 6, 6, {}}, {"abc", 6, 3, kErrUnexpectedEOF},
      {"", 6, 0, kEOF},     {"", 0, 0, {}},
  };
  for (const Case& c : cases) {
    // Pieces of 2 bytes make a want of 6 take three reads. "abc" gives 2, then 1, then `kEOF`,
    // which turns into `kErrUnexpectedEOF` with n 3.
    ChunkReader r(c.text, 2);
    std::vector<uint8_t> buf(c.want);
    IoResult got = ReadFull(r, buf);
    EXPECT_EQ(got.n, c.n) << c.text;
    EXPECT_EQ(got.err, c.err) << c.text << ": " << got.err.Text();
    EXPECT_EQ(AsString(std::span(buf).first(got.n)), c.text.substr(0, got.n));
  }
  Error broken = NewError("broken");
  ChunkReader r("ab", 1, broken);
  std::vector<uint8_t> buf(4);
  IoResult got = ReadFull(r, buf);
  EXPECT_EQ(got.n, 2u);
  EXPECT_EQ(got.err, broken) << "other errors come unchanged";
}

TEST(Io, WriteAllLoopsAndReportsStalls) {
  ChunkWriter slow(3);
  EXPECT_EQ(WriteAll(slow, AsBytes("0123456789")).n, 10u);
  EXPECT_EQ(slow.got, "0123456789");

  ChunkWriter stalled(0);
  IoResult got = WriteAll(stalled, AsBytes("x"));
  EXPECT_EQ(got.err, kErrShortWrite) << "a writer that takes nothing must not loop for ever";

  // The writer takes 4 bytes, then 1 up to its limit of 5, and the third call fails, so the count
  // stays at 5.
  ChunkWriter full(4, 5);
  got = WriteAll(full, AsBytes("0123456789"));
  EXPECT_EQ(got.n, 5u);
  EXPECT_EQ(got.err, kErrClosedPipe);
}

TEST(Io, CopyEndsAtEndOfStreamAndReportsFailures) {
  std::string text(100000, 'x');
  // 7000 is not a multiple of 26, so a piece that is repeated or out of place would change the
  // text.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ChunkReader r(text, 7000);
  ChunkWriter w(SIZE_MAX);
  CopyResult got = Copy(w, r);
  EXPECT_FALSE(got.err) << "end of stream is success";
  EXPECT_EQ(got.n, 100000);
  EXPECT_TRUE(w.got == text);

  Error broken = NewError("broken");
  ChunkReader bad("abc", 10, broken);
  ChunkWriter sink(10);
  // The small buffer splits "abc" into reads of 2 and 1, both written before the error arrives.
  uint8_t small[2];
  got = Copy(sink, bad, small);
  EXPECT_EQ(got.err, broken);
  EXPECT_EQ(got.n, 3);

  ChunkReader src("0123456789", 10);
  // The limit cuts the single 10-byte write to 4. Copy stops there, so the writer's own error is
  // never reached.
  ChunkWriter full(10, 4);
  got = Copy(full, src);
  EXPECT_EQ(got.err, kErrShortWrite) << "a short count without an error is caught";
  EXPECT_EQ(got.n, 4);
}

}  // namespace
}  // namespace qev::base
