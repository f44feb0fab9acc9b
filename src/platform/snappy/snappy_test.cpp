/*
 * Tests the framing writer and reader against each other, against streams built by hand, and
 * against python3-snappy. `Frame` and `Unframe` run whole streams through our own code, while
 * `Chunk`, `Stored`, `Identifier` and `Cat` assemble streams byte by byte, so that damaged or
 * unusual ones can be made too. A scripted reader and a recording writer stand in for the
 * connection, which lets tests count writes and see what was left unread. The `PythonPeer` tests
 * exchange files with a child process and are skipped where the Python modules are absent.
 */
#include "platform/snappy/snappy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/crypto/testutil.h"
#include "base/pipe.h"
#include "base/testutil/tempdir.h"
#include "platform/snappy/format.h"

namespace qev::platform::snappy {
namespace {

using base::crypto::testutil::Pattern;
using base::crypto::testutil::RecordingWriter;
using base::crypto::testutil::ScriptedReader;
using Bytes = std::vector<uint8_t>;

// The seed fixes the sequence, so a failure can be repeated. Such bytes do not shrink under
// Snappy, which drives the writer to stored chunks.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Repeats one sentence and cuts it at exactly `n` bytes, so longer results compress well.
Bytes Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "the tunnel carries work connections to the local service; ";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// The framed form of the given writes.
Bytes Frame(const std::vector<Bytes>& writes) {
  RecordingWriter out;
  Writer w(&out);
  for (const Bytes& b : writes) EXPECT_FALSE(w.Write(b).err);
  return out.data;
}

// Reads until the first error, and the end of the stream counts as one, so `*err` is set on every
// return. Bytes that come along with an error are kept.
Bytes ReadAll(base::Reader& r, base::Error* err) {
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    base::IoResult res = r.Read(buf);
    out.insert(out.end(), buf, buf + res.n);
    if (res.err) {
      *err = res.err;
      return out;
    }
  }
}

Bytes Unframe(const Bytes& framed, base::Error* err) {
  ScriptedReader in;
  in.Data(framed);
  Reader r(&in);
  return ReadAll(r, err);
}

// Writes the header for any type and takes the data as it is. It adds no checksum, so callers can
// build chunks that the writer would never produce.
Bytes Chunk(uint8_t type, const Bytes& data) {
  Bytes out = {type, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size() >> 16)};
  out.reserve(out.size() + data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Identifier() {
  return Bytes(std::begin(kStreamIdentifier), std::end(kStreamIdentifier));
}

// An uncompressed data chunk of `data` with its checksum.
Bytes Stored(const Bytes& data) {
  // The low byte goes first. For "ab" the body has 4 + 2 bytes, so the chunk's length field says 6
  // and the whole chunk takes 10 bytes.
  uint32_t crc = MaskedCrc(data);
  Bytes body = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  body.insert(body.end(), data.begin(), data.end());
  return Chunk(kChunkUncompressed, body);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Crc32c, KnownValue) {
  // This is the published check value of CRC-32C. Writer and reader share the function, so a round
  // trip alone would pass even with a wrong checksum.
  EXPECT_EQ(Crc32c(base::AsBytes("123456789")), 0xE3069283u);
}

TEST(Snappy, RoundTripOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
  };
  std::vector<Bytes> small;
  // The sizes run through 1 to 7 bytes, each write becoming a chunk of its own.
  for (int i = 0; i < 300; ++i) small.push_back(Pattern(1 + i % 7, 3, i));
  const Case cases[] = {
      {"many small writes", small},
      {"compressible text", {Text(200000)}},
      {"incompressible", {Random(100000, 1)}},
      {"one full block", {Random(kMaxBlockSize, 2)}},
      {"one byte over a block", {Text(kMaxBlockSize + 1)}},
      {"an empty write", {Bytes{}, Text(10)}},
  };
  for (const Case& c : cases) {
    Bytes want;
    // Write boundaries are not part of the stream's data, so the expected result is just all the
    // writes joined.
    for (const Bytes& b : c.writes) want.insert(want.end(), b.begin(), b.end());
    base::Error err;
    EXPECT_EQ(Unframe(Frame(c.writes), &err), want) << c.name;
    EXPECT_EQ(err, base::kEOF) << c.name;
  }
}

TEST(Snappy, EveryWriteGoesOutAtOnceInChunksOfOneBlock) {
  RecordingWriter out;
  Writer w(&out);
  ASSERT_EQ(w.Write(base::AsBytes("abc")).n, 3u);
  ASSERT_EQ(out.writes.size(), 1u) << "nothing is held back";
  // The identifier takes bytes 0 to 9, which puts the type of the first data chunk at index 10.
  Bytes first(out.data.begin(), out.data.begin() + 10);
  EXPECT_EQ(first, Identifier());
  EXPECT_EQ(out.data[10], kChunkUncompressed) << "three bytes do not compress";
  // Random data makes both chunks stored ones; with the first write above that gives three writes
  // in all.
  ASSERT_EQ(w.Write(Random(kMaxBlockSize + 1, 3)).n, kMaxBlockSize + 1);
  EXPECT_EQ(out.writes.size(), 3u) << "a block and one byte: two chunks";
  ASSERT_EQ(w.Write(Text(50000)).n, 50000u);
  // `writes` holds sizes, so stepping back by the last one finds the start of the last chunk. No
  // identifier precedes it there, so that byte is the chunk's type.
  EXPECT_EQ(out.data[out.data.size() - out.writes.back()], kChunkCompressed);
  EXPECT_LT(out.writes.back(), 50000u / 2);
}

TEST(Snappy, ResetStartsAFreshStream) {
  RecordingWriter a, b;
  Writer w(&a);
  (void)w.Write(base::AsBytes("one"));  // the reader checks what arrives
  // The first stream has already sent its identifier; without the reset of that flag, the second
  // would begin with a bare data chunk.
  w.Reset(&b);
  (void)w.Write(base::AsBytes("two"));  // the reader checks what arrives
  ASSERT_GE(b.data.size(), 10u);
  EXPECT_EQ(Bytes(b.data.begin(), b.data.begin() + 10), Identifier());

  ScriptedReader first, second;
  first.Data(a.data);
  // If the reader still remembered the identifier of the first stream, it would accept this one
  // and return its text.
  second.Data(Stored(Text(5)));  // no identifier: not a fresh stream
  Reader r(&first);
  base::Error err;
  EXPECT_EQ(ReadAll(r, &err), base::ToBytes("one"));
  r.Reset(&second);
  ReadAll(r, &err);
  EXPECT_EQ(err, kErrCorrupt) << "after Reset the identifier is expected again";
}

TEST(Snappy, DamagedStreams) {
  Bytes good = Stored(Text(100));
  Bytes bad_crc = good;
  // Index 4 is the first byte after the 4-byte chunk header, so this changes the checksum and
  // leaves the data alone.
  bad_crc[4] ^= 1;
  Bytes bad_data = good;
  // The reverse case: the checksum is right for the old data, and the last data byte no longer
  // matches it.
  bad_data.back() ^= 1;
  Bytes compressed = Frame({Text(5000)});
  Bytes bad_block = compressed;
  // Skips the 10-byte identifier and 8 bytes of header and checksum. The block starts with its
  // decoded length, 5000, in two bytes, so offset 2 hits the first byte of the compressed
  // elements.
  bad_block[10 + 8 + 2] ^= 0x55;
  struct Case {
    const char* name;
    Bytes stream;
    base::Error want;
  };
  const Case cases[] = {
      {"no identifier", good, kErrCorrupt},
      {"wrong identifier", Cat({Chunk(0xff, base::ToBytes("sNaPpX")), good}), kErrCorrupt},
      {"short identifier", Cat({Chunk(0xff, base::ToBytes("sNaP")), good}), kErrCorrupt},
      {"wrong checksum", Cat({Identifier(), bad_crc}), kErrCorrupt},
      {"altered data", Cat({Identifier(), bad_data}), kErrCorrupt},
      {"altered block", bad_block, kErrCorrupt},
      {"data chunk without checksum", Cat({Identifier(), Chunk(0x01, {1, 2})}), kErrCorrupt},
      {"stored chunk over a block", Cat({Identifier(), Stored(Bytes(kMaxBlockSize + 1))}),
       kErrCorrupt},
      {"compressed chunk over the input room",
       Cat({Identifier(), Chunk(0x00, Bytes(kReaderInputSize + 1))}), kErrCorrupt},
      {"reserved unskippable", Cat({Identifier(), Chunk(0x02, {1}), good}), kErrUnsupported},
      {"cut inside a header", Cat({Identifier(), Bytes{0x01, 0x10}}), base::kErrUnexpectedEOF},
      {"cut inside a chunk", Cat({Identifier(), Bytes(good.begin(), good.end() - 3)}),
       base::kErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    base::Error err;
    // Only the error matters here; the bytes returned before it are ignored.
    Unframe(c.stream, &err);
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Text();
  }
}

TEST(Snappy, SkipsPaddingSkippableChunksAndRepeatedIdentifiers) {
  // The 0x80 chunk is 10 bytes larger than the reader's input buffer, so skipping it takes more
  // than one read. The last chunk holds no data: the reader must pass over it and go on to the end
  // of the stream instead of returning zero bytes.
  Bytes stream = Cat({Identifier(), Chunk(0xfe, Bytes(100)), Stored(base::ToBytes("ab")),
                      Chunk(0x80, Bytes(kReaderInputSize + 10)), Identifier(),
                      Stored(base::ToBytes("cd")), Stored({})});
  base::Error err;
  EXPECT_EQ(Unframe(stream, &err), base::ToBytes("abcd"));
  EXPECT_EQ(err, base::kEOF);
}

TEST(Snappy, ReaderTakesNothingBeyondTheChunkItReturns) {
  ScriptedReader in;
  // The tail is not a valid chunk. A reader that fetched ahead would take bytes from it, and those
  // would be missing from `Rest` below.
  in.Data(Cat({Identifier(), Stored(base::ToBytes("hello")), base::ToBytes("raw tail")}));
  Reader r(&in);
  // The buffer has room for far more than five bytes, so the read must return with one chunk
  // rather than try to fill it.
  uint8_t buf[64];
  base::IoResult res = r.Read(buf);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(base::AsString(std::span(buf, res.n)), "hello");
  EXPECT_EQ(in.Rest(), base::ToBytes("raw tail"));
}

TEST(Snappy, ReaderHandsOutEachChunkAsItArrives) {
  auto [a, b] = base::NewPipe();
  std::thread writer([a = a] {
    Writer w(a.get());
    (void)w.Write(base::AsBytes("first"));  // the reader checks what arrives
    // The pipe is synchronous: this write returns only once the reader has taken "first", so
    // the reader cannot have waited for it.
    (void)w.Write(base::AsBytes("second"));  // the reader checks what arrives
    (void)a->Close();                        // nothing to do if closing fails
  });
  Reader r(b.get());
  uint8_t buf[64];
  // The result must be "first" alone, although the buffer would hold both words.
  base::IoResult res = r.Read(buf);
  EXPECT_EQ(base::AsString(std::span(buf, res.n)), "first");
  res = r.Read(buf);
  EXPECT_EQ(base::AsString(std::span(buf, res.n)), "second");
  // The writer closes its end between two chunks, so the reader sees a normal end of stream rather
  // than a cut one.
  EXPECT_EQ(r.Read(buf).err, base::kEOF);
  writer.join();
}

TEST(Snappy, ErrorsAreKept) {
  RecordingWriter out;
  int calls = 0;
  // Stands for a destination that fails at once and counts how often it is asked.
  out.hook = [&](std::span<const uint8_t>, Bytes&) -> base::IoResult {
    ++calls;
    return {0, base::kErrClosedPipe};
  };
  Writer w(&out);
  EXPECT_EQ(w.Write(base::AsBytes("x")).err, base::kErrClosedPipe);
  EXPECT_EQ(w.Write(base::AsBytes("y")).err, base::kErrClosedPipe);
  // The second write got its error from the writer's own memory; the destination was not called
  // again.
  EXPECT_EQ(calls, 1);
}

// Interoperability with an independent implementation of the framing format (python3-snappy).
class PythonPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command's exit code shows whether both modules can be imported. On a skip `dir_` stays
    // empty, which tells `TearDown` that there is nothing to remove.
    if (std::system("/usr/bin/python3 -c 'import snappy, crcmod' 2>/dev/null") != 0) {
      GTEST_SKIP()
          << "python3-snappy or python3-crcmod is not installed (scripts/packages-test.txt "
             "lists them)";
    }
    dir_ = base::testutil::MakeTempDir("snappy_test_");
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Runs `op` ("compress" or "decompress") of python3-snappy's framing stream over `in`, fed in
  // pieces of `piece` bytes.
  Bytes Python(const std::string& op, const Bytes& in, size_t piece) {
    std::string src = dir_ + "/in", dst = dir_ + "/out";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file. The script file below relies on the same thing.
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    std::string script =
        "import snappy, snappy.snappy, sys\n"
        // The packaged module's own checksum call fails on current Python versions; crcmod
        // gives the same CRC-32C.
        "try:\n"
        "    snappy.snappy._crc32c(b'')\n"
        "except SystemError:\n"
        "    import crcmod.predefined\n"
        "    snappy.snappy._crc32c = crcmod.predefined.mkCrcFun('crc-32c')\n"
        "c = snappy.StreamCompressor() if sys.argv[1] == 'compress' else "
        "snappy.StreamDecompressor()\n"
        "f = c.add_chunk if sys.argv[1] == 'compress' else c.decompress\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "n = int(sys.argv[4])\n"
        "out = b''.join(f(data[i:i + n]) for i in range(0, len(data), n))\n"
        "if sys.argv[1] != 'compress': c.flush()\n"
        "open(sys.argv[3], 'wb').write(out)\n";
    std::ofstream(dir_ + "/peer.py") << script;
    std::string cmd = "/usr/bin/python3 " + dir_ + "/peer.py " + op + " " + src + " " + dst + " " +
                      std::to_string(piece) + " 2>" + dir_ + "/err";
    // Tests read the status for success: it is 0 when the script ran to its end and nonzero when
    // Python raised an error.
    status_ = std::system(cmd.c_str());
    std::ifstream f(dst, std::ios::binary);
    // If the script failed before writing its result, the file does not open and this returns an
    // empty vector.
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
  int status_ = 0;
};

TEST_F(PythonPeer, ReadsWhatWeWrite) {
  // Covers many tiny chunks, 100000 random bytes that take two stored chunks, and a text of one
  // byte more than a block.
  std::vector<Bytes> writes;
  for (int i = 0; i < 200; ++i) writes.push_back(Pattern(1 + i % 5, 5, i));
  writes.push_back(Random(100000, 4));
  writes.push_back(Text(kMaxBlockSize + 1));
  Bytes want;
  for (const Bytes& b : writes) want.insert(want.end(), b.begin(), b.end());
  // Pieces of 7000 bytes do not line up with the chunks, so the decompressor has to join chunks
  // cut at odd places.
  EXPECT_EQ(Python("decompress", Frame(writes), 7000), want);
  EXPECT_EQ(status_, 0);
}

TEST_F(PythonPeer, RefusesOurStreamWithADamagedChecksum) {
  Bytes framed = Frame({Text(1000)});
  // Index 14 is the first checksum byte of the first data chunk: 10 bytes of identifier and 4 of
  // header come before it.
  framed[10 + 4] ^= 1;
  // The piece size of 1 MiB is larger than the stream, so Python gets it in one call. The output
  // does not matter, only that the script fails.
  Python("decompress", framed, 1 << 20);
  EXPECT_NE(status_, 0);
}

TEST_F(PythonPeer, WeReadWhatItWrites) {
  // The inputs are well compressible, incompressible and a single byte. At 40000 bytes a piece,
  // the 300000 bytes of text take eight calls of the compressor.
  for (const Bytes& data : {Text(300000), Random(150000, 5), Bytes{'x'}}) {
    Bytes framed = Python("compress", data, 40000);
    // Stops here if Python failed, since comparing its missing output would only hide the real
    // cause.
    ASSERT_EQ(status_, 0);
    base::Error err;
    EXPECT_EQ(Unframe(framed, &err), data);
    EXPECT_EQ(err, base::kEOF);
  }
}

}  // namespace
}  // namespace qev::platform::snappy
