/*
 * Checks the exact bytes, write sizes and error texts of the preface and of frames against
 * in-memory streams. The recording streams keep the size of each write and count the bytes
 * consumed, so the tests can also tell how much a refused or broken frame took or sent.
 */
#include "pkg/proto/wire/frame.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/crypto/testutil.h"

namespace qev::proto::wire {
namespace {

using base::crypto::HexEncode;
using base::crypto::testutil::FromHex;
using base::crypto::testutil::Pattern;
using base::crypto::testutil::RecordingConn;

TEST(Preface, SevenBytesInOneWriteOnlyForV2) {
  base::crypto::testutil::RecordingWriter out;
  ASSERT_FALSE(WriteMagicIfV2(out, "v2"));
  EXPECT_EQ(HexEncode(out.data), "51455600020d0a");
  EXPECT_EQ(out.writes, (std::vector<size_t>{7}));
  // The same writer is reused, so a count still at 1 shows that none of these wrote; "V2" shows
  // that the match is case-sensitive.
  for (std::string_view other : {"v1", "V2", ""}) ASSERT_FALSE(WriteMagicIfV2(out, other));
  EXPECT_EQ(out.writes.size(), 1u);
}

// A header with the given type, flags and length, followed by `payload`.
std::vector<uint8_t> Raw(uint16_t type, uint16_t flags, uint32_t length,
                         const std::vector<uint8_t>& payload) {
  // `length` goes into the header as given, whatever the payload's size, so a case can announce 10
  // bytes and carry 4.
  std::vector<uint8_t> out(8);
  out.reserve(out.size() + payload.size());
  base::big_endian::PutUint16(out, type);
  base::big_endian::PutUint16(std::span(out).subspan(2), flags);
  base::big_endian::PutUint32(std::span(out).subspan(4), length);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(FrameConn, ReadLimitsAndFlags) {
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string want;  // empty: success
    // Bytes taken from the stream: 8 means that reading stopped after the header. The empty
    // payload leaves its 4 trailing bytes alone, and the short payload takes 8 + 4 = 12.
    size_t consumed;
  } cases[] = {
      {"payload at the limit", Raw(16, 0, 65536, Pattern(65536)), "", 8 + 65536},
      {"payload above the limit", Raw(16, 0, 65537, Pattern(65537)),
       "frame payload length 65537 exceeds limit 65536", 8},
      {"flags", Raw(16, 1, 0, {}), "unsupported frame flags: 1", 8},
      {"empty payload", Raw(1, 0, 0, Pattern(4)), "", 8},
      {"short header", {0, 16, 0}, "unexpected EOF", 3},
      {"short payload", Raw(16, 0, 10, Pattern(4)), "unexpected EOF", 12},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<RecordingConn>();
    stream->in.Data(c.input);
    Conn conn(stream, kDefaultMaxFramePayloadSize);
    Frame frame;
    EXPECT_EQ(conn.ReadFrame(&frame).Text(), c.want) << c.name;
    EXPECT_EQ(stream->in.consumed, c.consumed) << c.name;
  }
}

TEST(FrameConn, WriteHeaderThenPayload) {
  auto stream = std::make_shared<RecordingConn>();
  // A limit of 16 puts the second frame exactly at the bound and the 17-byte one just above it.
  Conn conn(stream, 16);
  ASSERT_FALSE(conn.WriteFrame({ClientHelloFrame, 0, {}}));
  ASSERT_FALSE(conn.WriteFrame({MessageFrame, 0, Pattern(16)}));
  EXPECT_EQ(stream->out.writes, (std::vector<size_t>{8, 0, 8, 16}));  // an empty payload too
  EXPECT_EQ(HexEncode(std::span(stream->out.data).first(8)), "0001000000000000");
  EXPECT_EQ(conn.WriteFrame({MessageFrame, 0, Pattern(17)}).Text(),
            "frame payload length 17 exceeds limit 16");
  EXPECT_EQ(conn.WriteFrame({MessageFrame, 2, {}}).Text(), "unsupported frame flags: 2");
  EXPECT_EQ(stream->out.writes.size(), 4u);  // refused frames write nothing
}

struct Hello {
  std::string Name;
};
// The unnamed pointer only selects the overload by type; the record is built at the first call and
// shared afterwards.
const base::json::Record& JsonRecord(const Hello*) {
  static const base::json::Record r("test.Hello", {base::json::Field::Of<&Hello::Name>("name")});
  return r;
}

TEST(FrameConn, JsonFrames) {
  auto stream = std::make_shared<RecordingConn>();
  Conn conn(stream, kDefaultMaxFramePayloadSize);
  ASSERT_FALSE(conn.WriteJSONFrame(ClientHelloFrame, Hello{"a"}));
  ASSERT_FALSE(conn.WriteJSONFrame(ServerHelloFrame, Hello{"b"}));
  // Both written frames come back as one input, so the first read must stop at its frame's end for
  // the second to find a header.
  stream->in.Data(stream->out.data);
  Hello got;
  ASSERT_FALSE(conn.ReadJSONFrame(ClientHelloFrame, &got));
  EXPECT_EQ(got.Name, "a");
  // The frame is read whole, then refused for its type before its JSON is decoded.
  EXPECT_EQ(conn.ReadJSONFrame(ClientHelloFrame, &got).Text(), "unexpected frame type 2, want 1");
}

}  // namespace
}  // namespace qev::proto::wire
