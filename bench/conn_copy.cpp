// Bytes copied over loopback TCP through `Conn`, beside plain blocking read/write on the same
// kind of connection. Each iteration moves the same amount both ways of measuring, one after the
// other, and the counters give both rates and their ratio (Conn over raw; 1.0 = no overhead).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/net.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;

// A connected pair of plain blocking TCP sockets on loopback, TCP_NODELAY on like the Conns.
struct RawPair {
  int sender = -1, receiver = -1;
  RawPair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(l, reinterpret_cast<sockaddr*>(&sin), len);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
    sender = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&sin), len);
    receiver = ::accept(l, nullptr, nullptr);
    ::close(l);
    int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawPair() {
    ::close(sender);
    ::close(receiver);
  }
};

struct ConnPair {
  qev::base::ConnPtr sender, receiver;
  ConnPair() {
    auto l = qev::base::ListenTCP("127.0.0.1:0");
    sender = qev::base::DialTCP(l.listener->Addr().String()).conn;
    receiver = l.listener->Accept().conn;
    (void)l.listener->Close();  // nothing to do if closing fails
  }
};

// Seconds taken to move `total` bytes: one thread writes, the caller reads.
template <class Write, class Read>
double Transfer(size_t total, Write write, Read read) {
  std::vector<uint8_t> out(kChunk, 'x'), in(kChunk);
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) write(out.data(), kChunk);
  });
  for (size_t got = 0; got < total;) {
    size_t n = read(in.data(), in.size());
    if (n == 0) break;
    got += n;
  }
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CopyConnVsRaw(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  RawPair raw;
  ConnPair conn;
  double raw_secs = 0, conn_secs = 0;
  for (auto _ : state) {
    raw_secs += Transfer(
        total,
        [&](const uint8_t* p, size_t n) {
          while (n > 0) {
            ssize_t w = ::write(raw.sender, p, n);
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
          }
        },
        [&](uint8_t* p, size_t n) {
          ssize_t r = ::read(raw.receiver, p, n);
          return r > 0 ? static_cast<size_t>(r) : 0;
        });
    conn_secs += Transfer(
        total,
        [&](const uint8_t* p, size_t n) {
          (void)conn.sender->Write({p, n});  // the benchmark counts what arrives
        },
        [&](uint8_t* p, size_t n) {
          return conn.receiver->Read({p, n}).n;
        });
  }
  const double bytes = static_cast<double>(total) * static_cast<double>(state.iterations());
  state.counters["raw_MiBps"] = bytes / raw_secs / (1 << 20);
  state.counters["conn_MiBps"] = bytes / conn_secs / (1 << 20);
  state.counters["ratio"] = raw_secs / conn_secs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * 2);
}
BENCHMARK(BM_CopyConnVsRaw)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
