// Work-connection relaying over loopback TCP: Join beside a plain relay written with read and
// write, then Join through the encryption and compression layers (two relays joined by a
// protected link, as the client and the server stand). Each iteration moves the same bytes
// through the plain relay and through the variant, and the counters give both rates and their
// ratio (variant over plain; 1.0 = no overhead).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/net.h"
#include "vantik/io/io.h"

namespace {

using namespace qev;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kBatch = 8 << 20;

std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  auto l = base::ListenTCP("127.0.0.1:0");
  base::ConnPtr dialed = base::DialTCP(l.listener->Addr().String()).conn;
  base::ConnPtr accepted = l.listener->Accept().conn;
  (void)l.listener->Close();  // nothing to do if closing fails
  return {dialed, accepted};
}

// Copies one way with plain reads and writes until the source ends.
void PlainCopy(base::Conn& dst, base::Conn& src) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    base::IoResult r = src.Read(buf);
    if (r.n > 0 && base::WriteAll(dst, std::span(buf.data(), r.n)).err) break;
    if (r.err) break;
  }
}

enum class Mode { kPlainRelay, kJoin, kEncrypted, kCompressed, kBoth };

// user -> relay(s) -> service, with the relays running on threads of their own.
class Chain {
 public:
  explicit Chain(Mode mode) {
    auto [user, a] = TcpPair();
    auto [b, service] = TcpPair();
    user_ = user;
    service_ = service;
    if (mode == Mode::kPlainRelay) {
      threads_.emplace_back([a = a, b = b] { PlainCopy(*b, *a); });
      threads_.emplace_back([a = a, b = b] {
        PlainCopy(*a, *b);
        (void)a->Close();  // nothing to do if closing fails
      });
      return;
    }
    if (mode == Mode::kJoin) {
      threads_.emplace_back([a = a, b = b] { vantik::io::Join(a, b); });
      return;
    }
    auto [x, y] = TcpPair();
    auto layer = [this, mode](base::ConnPtr c) {
      if (mode != Mode::kCompressed) c = vantik::io::WithEncryption(c, "token").stream;
      if (mode != Mode::kEncrypted) {
        vantik::io::CompressedStream s = vantik::io::WithCompressionFromPool(c);
        recycle_.push_back(s.recycle);
        c = s.stream;
      }
      return c;
    };
    base::ConnPtr lx = layer(x), ly = layer(y);
    threads_.emplace_back([a = a, lx] { vantik::io::Join(a, lx); });
    threads_.emplace_back([ly, b = b] { vantik::io::Join(ly, b); });
  }
  ~Chain() {
    (void)user_->Close();     // nothing to do if closing fails
    (void)service_->Close();  // nothing to do if closing fails
    for (auto& t : threads_) t.join();
    for (auto& r : recycle_) r();
  }

  // Seconds to move `data` from the user to the service.
  double Move(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> got(data.size());
    auto start = SteadyClock::now();
    // the benchmark counts what arrives
    std::thread reader([&] { (void)base::ReadFull(*service_, got); });
    for (size_t off = 0; off < data.size(); off += 65536) {
      // the benchmark counts what arrives
      (void)user_->Write(std::span(data.data() + off, std::min<size_t>(65536, data.size() - off)));
    }
    reader.join();
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  }

 private:
  base::ConnPtr user_, service_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> recycle_;
};

// Text-like bytes: what compression meets on a typical web or game-state stream.
std::vector<uint8_t> Payload() {
  std::vector<uint8_t> out(kBatch);
  std::mt19937 rng(1);
  for (auto& b : out) b = static_cast<uint8_t>('a' + rng() % 16);
  return out;
}

void BM_Relay(benchmark::State& state, Mode mode) {
  std::vector<uint8_t> data = Payload();
  Chain plain(Mode::kPlainRelay), variant(mode);
  double plain_s = 0, variant_s = 0;
  for (auto _ : state) {
    plain_s += plain.Move(data);
    variant_s += variant.Move(data);
  }
  double bytes = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
  state.counters["plain_MBps"] = bytes / plain_s / 1e6;
  state.counters["variant_MBps"] = bytes / variant_s / 1e6;
  state.counters["ratio"] = plain_s / variant_s;
}

BENCHMARK_CAPTURE(BM_Relay, Join, Mode::kJoin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, JoinEncrypted, Mode::kEncrypted)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, JoinCompressed, Mode::kCompressed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, JoinCompressedEncrypted, Mode::kBoth)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
