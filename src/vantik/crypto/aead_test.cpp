/*
 * Checks the AEAD stream writer and reader against fixed vectors, against each other and against
 * hand-built streams. Writers send into a RecordingWriter, which keeps the bytes and the size of
 * each write; readers draw from a ScriptedReader loaded with bytes, and ReadAll drains them until
 * an error comes. MakeWriter and MakeReader share kKey, so output of one can be fed to the other.
 * Where exact bytes matter, PinRandom fixes the header nonce. The wire form under test is the
 * nonce, then frames of a 4-byte big-endian length and a ciphertext ending in a 16-byte tag.
 */
#include "vantik/crypto/aead.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/crypto/testutil.h"
#include "base/format.h"

namespace qev::vantik::crypto {

// Sets the frame count directly, so the cap tests reach 2^32 without sending that many frames. It
// takes the state type that writer and reader both convert to, so one setter serves both.
struct AEADStreamTestPeer {
  static void SetFrameCount(AEADStreamState& s, uint64_t n) { s.frame_count_ = n; }
};

namespace {

using base::crypto::HexEncode;
using base::crypto::testutil::FromHex;
using base::crypto::testutil::Pattern;
using base::crypto::testutil::RecordingWriter;
using base::crypto::testutil::ScriptedReader;

// The key behind kVectors as well as the makers below; changing it invalidates both expected
// streams.
const std::vector<uint8_t> kKey = Pattern(32, 1, 0);  // 00 01 .. 1f

// One algorithm's expected stream. In both, the length fields read 0x12 and 0x11: 2 + 16 and 1 +
// 16, plaintext plus tag.
struct Vector {
  std::string_view algorithm;
  std::string nonce;   // the stream nonce (hex)
  std::string stream;  // writes "hi" then "!" (hex)
};

// tools/vectors/crypto_vectors.py "aead_stream_gcm" and "aead_stream_xchacha" (independent AES-GCM
// of python3-cryptography, XChaCha20-Poly1305 of python3-nacl). Both header nonces end in ff, so
// the second frame's nonce checks the carry.
const Vector kVectors[] = {
    {kAEADAlgorithmAES256GCM, "000102030405060708090aff",
     "000102030405060708090aff00000012f12641ce8b3a945015f64b1b6672eaa8ad3a00000011c9de8c86effd0349"
     "4222fa732c36b1fc69"},
    {kAEADAlgorithmXChaCha20Poly1305, "000102030405060708090a0b0c0d0e0f10111213141516ff",
     "000102030405060708090a0b0c0d0e0f10111213141516ff0000001233eb7303b1f93afc10ae81db25ba5e9840"
     "6300000011e53a89a815788281b0767016164311f3c4"},
};

// Pins the next random bytes to `bytes` (repeated as needed).
base::crypto::ScopedRandomSource PinRandom(std::vector<uint8_t> bytes) {
  // The lambda holds its own copy of the bytes, since it is called after this function has
  // returned. A request longer than the pattern wraps round: {0xff} fills a nonce of either size.
  return base::crypto::ScopedRandomSource([bytes](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
  });
}

// A max of 0 selects the default payload limit, which the large-write test shows to be 65536
// bytes. A construction error is reported as a test failure here and does not stop the caller.
std::unique_ptr<AEADStreamWriter> MakeWriter(base::Writer& w, std::string_view algorithm,
                                             int64_t max = 0) {
  std::unique_ptr<AEADStreamWriter> out;
  EXPECT_FALSE(NewAEADStreamWriter(w, algorithm, kKey, max, &out));
  return out;
}

std::unique_ptr<AEADStreamReader> MakeReader(base::Reader& r, std::string_view algorithm,
                                             int64_t max = 0) {
  std::unique_ptr<AEADStreamReader> out;
  EXPECT_FALSE(NewAEADStreamReader(r, algorithm, kKey, max, &out));
  return out;
}

// Reads until an error, through a buffer of `chunk` bytes.
std::vector<uint8_t> ReadAll(base::Reader& r, size_t chunk, base::Error* err) {
  std::vector<uint8_t> got, buf(chunk);
  for (;;) {
    // The bytes are appended before the error is looked at, so data that arrives together with an
    // error still counts.
    base::IoResult res = r.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + res.n);
    if (res.err) {
      *err = res.err;
      return got;
    }
  }
}

TEST(AEADStream, KnownStreamsBothWays) {
  for (const auto& v : kVectors) {
    // The pin has to live across construction and the first Write, so that the random header nonce
    // equals the vector's.
    auto pin = PinRandom(FromHex(v.nonce));
    RecordingWriter out;
    auto w = MakeWriter(out, v.algorithm);
    EXPECT_TRUE(out.data.empty());  // nothing before the first Write, not even the nonce
    EXPECT_EQ(w->Write(base::AsBytes("hi")).n, 2u);
    EXPECT_EQ(w->Write(base::AsBytes("!")).n, 1u);
    EXPECT_EQ(w->Write({}).n, 0u);  // writes nothing
    EXPECT_EQ(HexEncode(out.data), v.stream) << v.algorithm;
    // Each frame goes out as one write, length and ciphertext together; the hooks of later tests
    // rely on this when they count calls. The empty Write adds no frame, or there would be a
    // fourth entry.
    EXPECT_EQ(out.writes.size(), 3u);  // nonce, frame, frame

    ScriptedReader in;
    in.Data(FromHex(v.stream));
    auto r = MakeReader(in, v.algorithm);
    base::Error err;
    // A buffer of one byte makes the reader keep the rest of a decrypted frame between calls: "hi"
    // takes two Reads.
    EXPECT_EQ(base::AsString(ReadAll(*r, 1, &err)), "hi!");
    EXPECT_EQ(err, base::kEOF);
  }
}

// One byte over the default limit: 65537 splits into payloads of 65536 and 1, which become bodies
// of 65552 and 17 with their tags. With the 12-byte GCM nonce the whole stream is 12 + 4 + 65552 +
// 4 + 17 = 65589 bytes.
TEST(AEADStream, LargeWriteSplitsIntoFramesAndReadsBack) {
  for (const auto& v : kVectors) {
    RecordingWriter out;
    auto w = MakeWriter(out, v.algorithm);
    const auto data = Pattern(65537);
    ASSERT_EQ(w->Write(data).n, data.size());
    const size_t nonce = v.nonce.size() / 2;
    ASSERT_EQ(out.data.size(), nonce + 4 + 65552 + 4 + 17);
    EXPECT_EQ(base::big_endian::Uint32(std::span(out.data).subspan(nonce)), 65552u);
    EXPECT_EQ(base::big_endian::Uint32(std::span(out.data).subspan(nonce + 4 + 65552)), 17u);

    ScriptedReader in;
    in.Data(out.data);
    auto r = MakeReader(in, v.algorithm);
    base::Error err;
    EXPECT_EQ(ReadAll(*r, 1000, &err), data);
    EXPECT_EQ(err, base::kEOF);
  }
}

// The header nonce of the GCM vector followed by a frame length field of the given value.
std::vector<uint8_t> GcmStreamWithLength(uint32_t length_field) {
  auto stream = FromHex(kVectors[0].nonce);
  uint8_t len[4];
  base::big_endian::PutUint32(len, length_field);
  stream.insert(stream.end(), len, len + 4);
  return stream;
}

// The length must be judged from its four bytes alone, before any wait or buffer for the body. The
// bounds are the tag size, 16, and the default payload plus tag, 65536 + 16 = 65552; the cases sit
// just outside them, with 0 as the extreme.
TEST(AEADStream, ReaderChecksTheLengthBeforeReadingTheBody) {
  struct Case {
    uint32_t length;
    std::string want;
  } cases[] = {
      {15, "aead stream ciphertext length 15 is smaller than overhead 16"},
      {0, "aead stream ciphertext length 0 is smaller than overhead 16"},
      {65553, "aead stream ciphertext length 65553 exceeds limit 65552"},
  };
  for (const auto& c : cases) {
    ScriptedReader in;
    // The 100 extra bytes are there so that a premature body read would show up in the consumed
    // count.
    in.Data(GcmStreamWithLength(c.length)).Data(Pattern(100));
    auto r = MakeReader(in, kAEADAlgorithmAES256GCM);
    uint8_t buf[16];
    base::IoResult res = r->Read(buf);
    EXPECT_EQ(res.err.Text(), c.want);
    EXPECT_EQ(in.consumed, 12u + 4u);  // no body byte read
    EXPECT_EQ(r->Read(buf).err, res.err);
  }
}

// The frames are sealed by hand here because the writer sends nothing for an empty Write. An empty
// frame is still a full one on the wire, a length of 16 and a tag, and it uses up a nonce.
TEST(AEADStream, EmptyFramesAreSkipped) {
  // Build a stream with an empty frame between two others, through the raw cipher.
  base::crypto::Aead aead(base::crypto::AeadKind::kAes256Gcm,
                          std::span<const uint8_t, 32>(kKey.data(), 32));
  auto nonce = FromHex(kVectors[0].nonce);
  std::vector<uint8_t> stream = nonce;
  auto frame = [&](std::string_view plain) {
    uint8_t len[4];
    base::big_endian::PutUint32(len, static_cast<uint32_t>(plain.size() + 16));
    // The associated data is the header nonce as sent, followed by this frame's length field. It
    // stays at the header's value while the sealing nonce moves on, which ties each frame to its
    // stream.
    std::vector<uint8_t> aad = FromHex(kVectors[0].nonce);
    aad.insert(aad.end(), len, len + 4);
    std::vector<uint8_t> sealed(plain.size() + 16);
    aead.Seal(nonce, aad, base::AsBytes(plain), sealed);
    stream.insert(stream.end(), len, len + 4);
    stream.insert(stream.end(), sealed.begin(), sealed.end());
    // Adds one to the nonce as a big-endian number, stopping at the first byte that does not wrap.
    // The first step turns the ending 0a ff into 0b 00.
    for (size_t i = nonce.size(); i-- > 0 && ++nonce[i] == 0;) {
    }
  };
  frame("a");
  frame("");
  frame("b");
  ScriptedReader in;
  in.Data(stream);
  auto r = MakeReader(in, kAEADAlgorithmAES256GCM);
  base::Error err;
  EXPECT_EQ(base::AsString(ReadAll(*r, 10, &err)), "ab");
  EXPECT_EQ(err, base::kEOF);
}

// Every changed part must end in an authentication failure, including those sent in clear: the
// nonce and the length are covered by the tag.
TEST(AEADStream, AnyFlippedBitFailsAndTheFailureSticks) {
  for (const auto& v : kVectors) {
    const auto good = FromHex(v.stream);
    const size_t nonce = v.nonce.size() / 2;
    // The header nonce, the first length field's low bit, the first body, the second tag.
    for (size_t at : {size_t{0}, nonce - 1, nonce + 3, nonce + 4, good.size() - 1}) {
      auto bad = good;
      // On the length field this turns 18 into 19, which is still within bounds and has enough
      // bytes behind it, so the failure comes from the tag and not from the length check.
      bad[at] ^= 0x01;
      ScriptedReader in;
      in.Data(bad);
      auto r = MakeReader(in, v.algorithm);
      base::Error err;
      auto got = ReadAll(*r, 64, &err);
      EXPECT_TRUE(base::Is(err, base::crypto::kErrAuthFailed)) << v.algorithm << " " << at;
      // Only the flip in the second tag leaves the first frame intact, so "hi" comes out before
      // the error; with the others no plaintext may be released. For GCM the second frame starts
      // at 12 + 4 + 18 = 34.
      EXPECT_EQ(got.size(), at >= nonce + 4 + 18 ? 2u : 0u);
      uint8_t buf[4];
      EXPECT_EQ(r->Read(buf).err, err);
    }
  }
}

// Key size is checked first, then the algorithm, then the payload limit. Rows with several faults
// pin that order: the second has all three and must report the key. 4294967280 is too large
// because adding the 16-byte tag gives 2^32, one more than a 4-byte length can hold.
TEST(AEADStream, ConstructionChecksInOrder) {
  struct Case {
    size_t key_size;
    std::string algorithm;
    int64_t max;
    std::string want;
  } cases[] = {
      {31, "aes-256-gcm", 0, "aead key must be 32 bytes"},
      {31, "rot13", -1, "aead key must be 32 bytes"},
      {32, "aes-128-gcm", -1, "unsupported aead algorithm: aes-128-gcm"},
      {32, "xchacha20-poly1305", -1, "aead max payload size must not be negative"},
      {32, "aes-256-gcm", 4294967280, "aead max payload size 4294967280 is too large"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> key(c.key_size);
    RecordingWriter out;
    ScriptedReader in;
    std::unique_ptr<AEADStreamWriter> w;
    std::unique_ptr<AEADStreamReader> r;
    EXPECT_EQ(NewAEADStreamWriter(out, c.algorithm, key, c.max, &w).Text(), c.want);
    EXPECT_EQ(NewAEADStreamReader(in, c.algorithm, key, c.max, &r).Text(), c.want);
  }
}

// The hook meets the 12-byte GCM header nonce first, so each case fails before any frame is sent;
// that is why the excess count is 12 + 1 = 13 and the payload count is 0.
TEST(AEADStream, WriterWriteFailures) {
  struct Case {
    std::string name;
    std::function<base::IoResult(std::span<const uint8_t>)> write;
    std::string want;
  } cases[] = {
      {"nothing taken",
       [](auto) {
         return base::IoResult{0, {}};
       },
       "short write"},
      {"count too high",
       [](auto in) {
         return base::IoResult{in.size() + 1, {}};
       },
       "invalid write count 13"},
      {"count too high with error",
       [](auto in) {
         return base::IoResult{in.size() + 1, base::kErrConnReset};
       },
       "invalid write count 13: connection reset by peer"},
      {"error",
       [](auto) {
         return base::IoResult{3, base::kErrBrokenPipe};
       },
       "broken pipe"},
  };
  for (const auto& c : cases) {
    RecordingWriter out;
    out.hook = [&](std::span<const uint8_t> in, std::vector<uint8_t>&) { return c.write(in); };
    auto w = MakeWriter(out, kAEADAlgorithmAES256GCM);
    base::IoResult res = w->Write(base::AsBytes("x"));
    EXPECT_EQ(res.n, 0u) << c.name;
    EXPECT_EQ(res.err.Text(), c.want) << c.name;
    size_t calls = out.writes.size();
    EXPECT_EQ(w->Write(base::AsBytes("x")).err, res.err) << c.name;
    // The second Write must return the kept error without calling the underlying writer again.
    EXPECT_EQ(out.writes.size(), calls) << c.name;
  }
}

// With a limit of 10, 25 bytes make frames of 10, 10 and 5. The output grows 0, 12, 42, 72, and
// the hook refuses once it is above 42, which is at the third frame. Only whole frames sent count,
// hence 20.
TEST(AEADStream, PartialCountIsThatOfTheFramesSent) {
  RecordingWriter out;
  out.hook = [](std::span<const uint8_t> in, std::vector<uint8_t>& data) -> base::IoResult {
    if (data.size() > 12 + 4 + 26) return {0, base::kErrConnReset};  // the third frame fails
    data.insert(data.end(), in.begin(), in.end());
    return {in.size(), {}};
  };
  auto w = MakeWriter(out, kAEADAlgorithmAES256GCM, 10);
  base::IoResult res = w->Write(Pattern(25));
  EXPECT_EQ(res.n, 20u);
  EXPECT_EQ(res.err, base::kErrConnReset);
}

TEST(AEADStream, FrameCapOfAesGcm) {
  // Writer: the frame after the 2^32nd fails before anything is written.
  RecordingWriter out;
  auto w = MakeWriter(out, kAEADAlgorithmAES256GCM);
  // One below the cap: the next frame is the 2^32nd and still allowed, and the one after it is
  // refused.
  AEADStreamTestPeer::SetFrameCount(*w, (uint64_t{1} << 32) - 1);
  EXPECT_FALSE(w->Write(base::AsBytes("last")).err);
  const size_t written = out.data.size();
  EXPECT_EQ(w->Write(base::AsBytes("over")).err.Text(),
            "aead stream frame count limit 4294967296 exceeded");
  EXPECT_EQ(out.data.size(), written);

  // Reader: the same cap, checked after the length field.
  ScriptedReader in;
  in.Data(FromHex(kVectors[0].stream));
  auto r = MakeReader(in, kAEADAlgorithmAES256GCM);
  // The reader starts at the cap, so even the valid first frame of the vector is refused.
  AEADStreamTestPeer::SetFrameCount(*r, uint64_t{1} << 32);
  uint8_t buf[4];
  EXPECT_EQ(r->Read(buf).err.Text(), "aead stream frame count limit 4294967296 exceeded");

  // XChaCha20-Poly1305 has no cap.
  RecordingWriter x_out;
  auto x = MakeWriter(x_out, kAEADAlgorithmXChaCha20Poly1305);
  AEADStreamTestPeer::SetFrameCount(*x, uint64_t{1} << 40);
  EXPECT_FALSE(x->Write(base::AsBytes("fine")).err);
}

// A header nonce of all ff cannot be stepped without wrapping to zero, which would let nonces
// repeat under one key. The frame is refused even though it is the first, for both nonce sizes.
TEST(AEADStream, CounterWrapFailsTheFrame) {
  for (const auto& v : kVectors) {
    auto pin = PinRandom({0xff});
    RecordingWriter out;
    auto w = MakeWriter(out, v.algorithm);
    EXPECT_EQ(w->Write(base::AsBytes("x")).err, kErrAEADCounterExhausted);
    EXPECT_EQ(out.data.size(), v.nonce.size() / 2);  // the header only, nothing of the frame
  }
}

}  // namespace
}  // namespace qev::vantik::crypto
