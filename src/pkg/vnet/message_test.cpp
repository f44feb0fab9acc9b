/*
 * Checks the framing in memory, with no real connection. One helper class serves as the source for
 * reads and the sink for writes, and tables of cases pair each input with the exact error text
 * expected. Sizes right at the limit and one past it are both covered.
 */
#include "pkg/vnet/message.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace qev::vnet {
namespace {

// A reader over fixed bytes; a writer that keeps each write apart, or fails from write `failAt`.
class Bytes final : public base::Reader, public base::Writer {
 public:
  // The default of -1 never equals a count of writes, so nothing fails unless a case asks for it.
  explicit Bytes(std::vector<uint8_t> data = {}, int failAt = -1)
      : data_(std::move(data)), failAt_(failAt) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, base::kEOF};
    // Hands out no more than is left, so a frame cut short gives a partial read first and EOF on
    // the next call.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    // Compares with the number of writes already kept: 0 breaks the length write, 1 the data write
    // that follows it.
    if (static_cast<int>(writes.size()) == failAt_) return {0, base::NewError("broken")};
    writes.emplace_back(data.begin(), data.end());
    return {data.size(), {}};
  }
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  int failAt_;
};

// The announced length and the real body size are separate, so a frame can promise more than it
// holds: `Frame(16, 5)` announces 16 bytes and carries 5.
std::vector<uint8_t> Frame(uint32_t len, size_t body) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                            static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
  f.reserve(4 + body);
  // Growing keeps the four length bytes and fills only the body with 0x45.
  f.resize(4 + body, 0x45);
  return f;
}

TEST(ReadMessage, TakesOneFrameOrSaysWhatIsWrong) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    size_t want;  // the packet's size when it reads
    std::string err;
  } cases[] = {
      {"16 bytes, little-endian",
       {0x10, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 99},
       16,
       ""},
      {"the largest", Frame(1048576, 1048576), 1048576, ""},
      {"one too large", Frame(1048577, 1048577), 0, "message too large: 1048577 > 1048576"},
      {"zero", Frame(0, 0), 0, "message length is 0"},
      {"no length", {}, 0, "read message length error: EOF"},
      {"half a length", {0x10, 0x00}, 0, "read message length error: unexpected EOF"},
      {"short body", Frame(16, 5), 0, "read message data error: unexpected EOF"},
      {"no body", Frame(16, 0), 0, "read message data error: EOF"},
  };
  // An input that ends before the first byte of a part gives EOF, and one that ends inside a part
  // gives unexpected EOF. The packet must be empty after every error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(c.bytes);
    ReadMessageResult r = ReadMessage(in);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.packet.size(), c.want);
  }
  // Two frames back to back show that a read stops at the end of its own frame and leaves the next
  // one whole.
  Bytes in({0x03, 0, 0, 0, 7, 8, 9, 0x01, 0, 0, 0, 5});
  EXPECT_EQ(ReadMessage(in).packet, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(ReadMessage(in).packet, (std::vector<uint8_t>{5}));
}

TEST(WriteMessage, WritesTheLengthThenTheData) {
  Bytes out;
  ASSERT_FALSE(WriteMessage(out, std::vector<uint8_t>(16, 0xab)));
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0], (std::vector<uint8_t>{0x10, 0, 0, 0}));
  EXPECT_EQ(out.writes[1], std::vector<uint8_t>(16, 0xab));

  Bytes big;
  EXPECT_FALSE(WriteMessage(big, std::vector<uint8_t>(1048576)));
  // 1048576 is 0x100000, so only the third byte of the little-endian length is set, to 0x10.
  EXPECT_EQ(big.writes[0], (std::vector<uint8_t>{0, 0, 0x10, 0}));

  struct Case {
    std::string name;
    size_t size;
    int failAt;
    std::string err;
  } cases[] = {
      {"empty", 0, -1, "message data length is 0"},
      {"too large", 1048577, -1, "message too large: 1048577 > 1048576"},
      {"length fails", 8, 0, "write message length error: broken"},
      {"data fails", 8, 1, "write message data error: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes w({}, c.failAt);
    EXPECT_EQ(WriteMessage(w, std::vector<uint8_t>(c.size)).Text(), c.err);
  }
}

}  // namespace
}  // namespace qev::vnet
