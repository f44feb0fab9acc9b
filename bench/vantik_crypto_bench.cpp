// Bulk throughput of the protected streams beside a plain copy of the same bytes, in one run:
// AES-128-CFB and both AEAD algorithms, each direction, 64 KiB writes and reads. The ratio of a
// stream's bytes per second to the plain copy's is the cost of its protection.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/io.h"
#include "vantik/crypto/aead.h"
#include "vantik/crypto/crypto.h"

namespace {

using namespace qev;

constexpr size_t kChunk = 64 * 1024;

// A writer that copies what it gets into a reused buffer, as a socket's kernel copy would.
class CopySink : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (buf_.size() < data.size()) buf_.resize(data.size());
    std::memcpy(buf_.data(), data.data(), data.size());
    benchmark::DoNotOptimize(buf_.data());
    return {data.size(), {}};
  }

 private:
  std::vector<uint8_t> buf_;
};

// A reader that serves a recorded stream again and again from its start.
class LoopSource : public base::Reader {
 public:
  LoopSource(std::vector<uint8_t> header, std::vector<uint8_t> body)
      : header_(std::move(header)), body_(std::move(body)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    const std::vector<uint8_t>& src = header_pos_ < header_.size() ? header_ : body_;
    size_t& pos = header_pos_ < header_.size() ? header_pos_ : body_pos_;
    size_t n = std::min(buf.size(), src.size() - pos);
    std::memcpy(buf.data(), src.data() + pos, n);
    pos += n;
    if (&src == &body_ && body_pos_ == body_.size()) body_pos_ = 0;
    return {n, {}};
  }

 private:
  std::vector<uint8_t> header_, body_;
  size_t header_pos_ = 0, body_pos_ = 0;
};

// Records what a writer sends.
class Recorder : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  std::vector<uint8_t> bytes;
};

const std::vector<uint8_t> kData(kChunk, 0x5a);
const std::vector<uint8_t> kKey(32, 7);

void BM_PlainCopy(benchmark::State& state) {
  CopySink sink;
  for (auto _ : state) (void)sink.Write(kData);  // the benchmark counts what arrives
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_CFBWrite(benchmark::State& state) {
  vantik::crypto::SetKeySalt("vyq");
  CopySink sink;
  std::unique_ptr<vantik::crypto::Writer> w;
  (void)vantik::crypto::NewWriter(sink, "token", &w);  // the benchmark counts what arrives
  for (auto _ : state) (void)w->Write(kData);          // the benchmark counts what arrives
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_CFBRead(benchmark::State& state) {
  vantik::crypto::SetKeySalt("vyq");
  // CFB has no framing, so any bytes after an IV decrypt; the key stream carries on.
  LoopSource source(std::vector<uint8_t>(16, 1), kData);
  vantik::crypto::Reader r(source, "token");
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) (void)r.Read(buf);  // the benchmark counts what arrives
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_AEADWrite(benchmark::State& state, std::string_view algorithm) {
  CopySink sink;
  std::unique_ptr<vantik::crypto::AEADStreamWriter> w;
  // the benchmark counts what arrives
  (void)vantik::crypto::NewAEADStreamWriter(sink, algorithm, kKey, 0, &w);
  for (auto _ : state) (void)w->Write(kData);  // the benchmark counts what arrives
  state.SetBytesProcessed(state.iterations() * kChunk);
}

// A reader over recorded bytes.
class MemReader : public base::Reader {
 public:
  explicit MemReader(const std::vector<uint8_t>& b) : b_(b) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return {n, n == 0 ? base::kEOF : base::Error()};
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

// Reading needs frames sealed in sequence: record a stream of kFrames frames once and read it
// again with a fresh reader for every batch.
void BM_AEADRead(benchmark::State& state, std::string_view algorithm) {
  constexpr int kFrames = 256;
  Recorder rec;
  std::unique_ptr<vantik::crypto::AEADStreamWriter> w;
  // the benchmark counts what arrives
  (void)vantik::crypto::NewAEADStreamWriter(rec, algorithm, kKey, 0, &w);
  for (int i = 0; i < kFrames; ++i) (void)w->Write(kData);  // the benchmark counts what arrives
  std::vector<uint8_t> buf(kChunk);
  while (state.KeepRunningBatch(kFrames)) {
    state.PauseTiming();
    MemReader source(rec.bytes);
    std::unique_ptr<vantik::crypto::AEADStreamReader> r;
    // the benchmark counts what arrives
    (void)vantik::crypto::NewAEADStreamReader(source, algorithm, kKey, 0, &r);
    state.ResumeTiming();
    for (int i = 0; i < kFrames; ++i) {
      if (r->Read(buf).err) state.SkipWithError("read failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_CFBWrite);
BENCHMARK(BM_CFBRead);
BENCHMARK_CAPTURE(BM_AEADWrite, aes_256_gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(BM_AEADWrite, xchacha20_poly1305, "xchacha20-poly1305");
BENCHMARK_CAPTURE(BM_AEADRead, aes_256_gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(BM_AEADRead, xchacha20_poly1305, "xchacha20-poly1305");

}  // namespace
