/*
 * Checks the CFB stream and datagram code against a known ciphertext and through scripted
 * failures. The fixture sets the salt the vector was made with, a counting random source supplies
 * its IV, and the recorded writes show how bytes were grouped as well as what they were. Reader
 * tests script data, time-outs and errors in the order the Reader will meet them.
 */
#include "vantik/crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/crypto/testutil.h"

namespace qev::vantik::crypto {
namespace {

using base::crypto::HexEncode;
using base::crypto::testutil::FromHex;
using base::crypto::testutil::Pattern;
using base::crypto::testutil::RecordingWriter;
using base::crypto::testutil::ScriptedReader;

// tools/vectors/crypto_vectors.py "cfb_stream_abc": key "abc", salt "vyq", IV 00..0f, plaintext
// "hello world" followed by Pattern(40).
const char kStreamAbc[] =
    "000102030405060708090a0b0c0d0e0f9d6260e5ea69b1629597b27f67d2d6693d85d58b0851937b88feb32902"
    "1dbf96a716630cb9a3911cab464ddb04de1416a35222";

// 11 + 40 = 51 bytes, which runs over three 16-byte cipher blocks and ends inside a fourth.
std::vector<uint8_t> StreamPlain() {
  auto plain = base::ToBytes("hello world");
  auto tail = Pattern(40);
  plain.insert(plain.end(), tail.begin(), tail.end());
  return plain;
}

// The salt is process-wide and one test below changes it, so it is set again before each test.
class CfbStream : public ::testing::Test {
 protected:
  void SetUp() override { SetKeySalt("vyq"); }
};

void CountingIv(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
}

// CFB has no framing, so the ciphertext must not depend on how the input is cut. Pieces of 1 and 7
// bytes cross block borders at odd places, which shows that the cipher keeps its position between
// calls.
TEST_F(CfbStream, WriterProducesKnownStreamInAnySplit) {
  base::crypto::ScopedRandomSource iv(CountingIv);
  const auto plain = StreamPlain();
  for (size_t piece : {plain.size(), size_t{1}, size_t{7}}) {
    RecordingWriter out;
    std::unique_ptr<Writer> w;
    ASSERT_FALSE(NewWriter(out, "abc", &w));
    for (size_t at = 0; at < plain.size(); at += piece) {
      size_t n = std::min(piece, plain.size() - at);
      ASSERT_EQ(w->Write(std::span(plain).subspan(at, n)).n, n);
    }
    EXPECT_EQ(HexEncode(out.data), kStreamAbc) << piece;
    EXPECT_EQ(out.writes[0], 16u);  // the IV goes out alone, first
    // One write for the IV and one for each piece, rounded up: 51 bytes in sevens make (51 + 6) /
    // 7 = 8, so 9 in all.
    EXPECT_EQ(out.writes.size(), 1 + (plain.size() + piece - 1) / piece);
  }
}

TEST_F(CfbStream, ReaderDecryptsKnownStreamThroughSmallBuffers) {
  ScriptedReader in;
  in.Data(FromHex(kStreamAbc));
  Reader r(in, "abc");
  std::vector<uint8_t> got;
  // Five does not divide 16, so Reads stop inside blocks and must resume there.
  uint8_t buf[5];
  for (;;) {
    base::IoResult res = r.Read(buf);
    got.insert(got.end(), buf, buf + res.n);
    if (res.err) {
      EXPECT_EQ(res.err, base::kEOF);
      break;
    }
  }
  EXPECT_EQ(got, StreamPlain());
}

TEST_F(CfbStream, NothingWrittenMeansNoIvAndThreeBytesMeanNineteen) {
  RecordingWriter out;
  std::unique_ptr<Writer> w;
  ASSERT_FALSE(NewWriter(out, "abc", &w));
  EXPECT_TRUE(out.data.empty());
  uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(w->Write(three).n, 3u);
  EXPECT_EQ(out.data.size(), 19u);
  EXPECT_EQ(out.writes, (std::vector<size_t>{16, 3}));
}

// An end before the first IV byte is a clean end of stream; after 10 of the 16 bytes it is a cut
// one.
TEST_F(CfbStream, EndOfStreamInsideTheIv) {
  struct Case {
    size_t iv_bytes;
    base::Error want;
  } cases[] = {{0, base::kEOF}, {10, base::kErrUnexpectedEOF}};
  for (const auto& c : cases) {
    ScriptedReader in;
    in.Data(Pattern(c.iv_bytes));
    Reader r(in, "abc");
    uint8_t buf[8];
    base::IoResult res = r.Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, c.want) << c.iv_bytes;
  }
}

// A read deadline that expires after part of the IV must not lose those bytes: the next Read
// resumes the IV and the plaintext comes out right.
TEST_F(CfbStream, TimeOutInsideTheIvResumesWhereItStopped) {
  const auto stream = FromHex(kStreamAbc);
  ScriptedReader in;
  // The remaining 57 bytes are 6 of the IV and 51 of ciphertext. Had the first 10 been dropped,
  // the second Read would take the wrong IV and yield wrong text.
  in.Data(std::span(stream).first(10)).Fail(base::kErrTimeout).Data(std::span(stream).subspan(10));
  Reader r(in, "abc");
  uint8_t buf[64];
  base::IoResult first = r.Read(buf);
  EXPECT_EQ(first.n, 0u);
  EXPECT_TRUE(base::IsTimeout(first.err));
  base::IoResult second = r.Read(buf);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + second.n), StreamPlain());
}

TEST_F(CfbStream, ErrorsAreKept) {
  // Writer: a short write is an error, and it sticks.
  RecordingWriter out;
  // Accepts the 16-byte IV whole but takes one byte less of anything longer, so the 20-byte
  // ciphertext comes back as 19.
  out.hook = [](std::span<const uint8_t> in, std::vector<uint8_t>&) -> base::IoResult {
    return {in.size() > 16 ? in.size() - 1 : in.size(), {}};
  };
  std::unique_ptr<Writer> w;
  ASSERT_FALSE(NewWriter(out, "abc", &w));
  auto data = Pattern(20);
  base::IoResult res = w->Write(data);
  EXPECT_EQ(res.n, 19u);
  EXPECT_EQ(res.err, base::kErrShortWrite);
  EXPECT_EQ(w->Write(data).err, base::kErrShortWrite);
  EXPECT_EQ(out.writes.size(), 2u);  // the kept error writes nothing more

  // Reader: a stream error after the IV sticks although the stream would go on.
  const auto stream = FromHex(kStreamAbc);
  ScriptedReader in;
  // 20 bytes are the IV and 4 of ciphertext. The data queued after the failure would be returned
  // by a Reader that forgot its error.
  in.Data(std::span(stream).first(20)).Fail(base::kErrConnReset).Data("more");
  Reader r(in, "abc");
  uint8_t buf[64];
  EXPECT_EQ(r.Read(buf).n, 4u);
  EXPECT_EQ(r.Read(buf).err, base::kErrConnReset);
  EXPECT_EQ(r.Read(buf).err, base::kErrConnReset);
}

// The 5 bytes of text grow by the 16-byte IV to 21. An input of 16 is the shortest valid one and
// decodes to nothing, while 15 is refused.
TEST_F(CfbStream, DatagramEncodeDecode) {
  std::vector<uint8_t> a, b;
  ASSERT_FALSE(Encode(base::AsBytes("punch"), "sk", &a));
  ASSERT_FALSE(Encode(base::AsBytes("punch"), "sk", &b));
  EXPECT_EQ(a.size(), 21u);
  EXPECT_NE(a, b);  // a fresh IV each time
  for (auto* sealed : {&a, &b}) {
    std::span<uint8_t> plain;
    ASSERT_FALSE(Decode(*sealed, "sk", &plain));
    EXPECT_EQ(base::AsString(plain), "punch");
    EXPECT_EQ(plain.data(), sealed->data() + 16);  // decrypted in the input's storage
  }
  std::vector<uint8_t> empty;
  ASSERT_FALSE(Encode({}, "sk", &empty));
  EXPECT_EQ(empty.size(), 16u);
  std::span<uint8_t> plain;
  ASSERT_FALSE(Decode(empty, "sk", &plain));
  EXPECT_TRUE(plain.empty());
  std::vector<uint8_t> short_input(15);
  EXPECT_EQ(Decode(short_input, "sk", &plain), kErrCiphertextTooShort);
}

// The same text must give another key under another salt. The fixed value also pins the iteration
// count and key length.
TEST_F(CfbStream, KeyDependsOnTheSalt) {
  EXPECT_EQ(HexEncode(DeriveKey("abc")), "330c11635af10ae68fca88eec02e76cc");
  SetKeySalt("other");
  EXPECT_NE(HexEncode(DeriveKey("abc")), "330c11635af10ae68fca88eec02e76cc");
}

}  // namespace
}  // namespace qev::vantik::crypto
