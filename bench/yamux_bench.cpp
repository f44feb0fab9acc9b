// The multiplexer's data path against the raw connection under it, side by side over loopback
// TCP with the tunnel client's window (6291456) and its send probe: one stream's bulk
// throughput, 4 and 64 streams at once, and the time from opening a stream to its first byte on
// the far side. Writes of 16 KiB
// are what the tunnel's two-way copy makes; 256 KiB shows the cost per frame apart. Beside the
// rates, the CPU time of the whole process per GiB and its context switches per MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "base/task.h"
#include "yamux/session.h"

namespace {

using namespace qev;

constexpr uint32_t kTunnelWindow = 6291456;
constexpr size_t kTransferBytes = 64u << 20;

class Discard final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
};

std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  base::ConnResult dialed = base::DialTCP(l.listener->Addr().String());
  base::ConnResult accepted = l.listener->Accept();
  (void)l.listener->Close();  // nothing to do if closing fails
  return {dialed.conn, accepted.conn};
}

struct Sessions {
  yamux::SessionPtr client;
  yamux::SessionPtr server;
  Sessions() {
    auto [a, b] = TcpPair();
    yamux::Config config = yamux::DefaultConfig();
    config.LogOutput = std::make_shared<Discard>();
    config.MaxStreamWindowSize = kTunnelWindow;
    yamux::Config client_config = config;
    client_config.SendProbe = base::NewTCPSendProbe(a);
    config.SendProbe = base::NewTCPSendProbe(b);
    client = yamux::Client(a, client_config).session;
    server = yamux::Server(b, config).session;
  }
  ~Sessions() {
    (void)client->Close();  // nothing to do if closing fails
    (void)server->Close();  // nothing to do if closing fails
  }
};

// The process's CPU time (all threads) and context switches, for the cost of a transfer apart
// from how long it waited for a busy machine.
struct Usage {
  double cpu_s = 0;
  double switches = 0;
  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(ru.ru_utime) + seconds(ru.ru_stime),
            static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
  }
};

// Sets the counters of CPU seconds per GiB and context switches per MiB since `start`.
void ReportUsage(benchmark::State& state, const Usage& start) {
  const Usage end = Usage::Now();
  const double bytes = static_cast<double>(state.iterations()) * kTransferBytes;
  state.counters["cpu_s_per_GiB"] = (end.cpu_s - start.cpu_s) / (bytes / (1 << 30));
  state.counters["switches_per_MiB"] = (end.switches - start.switches) / (bytes / (1 << 20));
}

// Writes `bytes` in pieces of `chunk` on one side while the other side reads them all.
void Transfer(base::Conn& from, base::Conn& to, size_t bytes, size_t chunk) {
  base::Task reader = base::Go([&to, bytes, chunk] {
    std::vector<uint8_t> buf(chunk);
    for (size_t got = 0; got < bytes;) {
      base::IoResult r = to.Read(buf);
      if (r.err) return;
      got += r.n;
    }
  });
  std::vector<uint8_t> buf(chunk, 'x');
  for (size_t sent = 0; sent < bytes;) {
    size_t n = std::min(chunk, bytes - sent);
    if (from.Write(std::span(buf).first(n)).err) break;
    sent += n;
  }
  reader.Join();
}

void BM_RawTcp(benchmark::State& state) {
  auto [a, b] = TcpPair();
  const size_t chunk = static_cast<size_t>(state.range(0));
  const Usage start = Usage::Now();
  for (auto _ : state) Transfer(*a, *b, kTransferBytes, chunk);
  ReportUsage(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
  (void)a->Close();  // nothing to do if closing fails
  (void)b->Close();  // nothing to do if closing fails
}

void BM_MuxOneStream(benchmark::State& state) {
  Sessions s;
  yamux::StreamPtr out = s.client->OpenStream().stream;
  yamux::StreamPtr in = s.server->AcceptStream().stream;
  const size_t chunk = static_cast<size_t>(state.range(0));
  const Usage start = Usage::Now();
  for (auto _ : state) Transfer(*out, *in, kTransferBytes, chunk);
  ReportUsage(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

// range(0) streams at once, each writing range(1) bytes at a time.
void BM_MuxStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  Sessions s;
  std::vector<yamux::StreamPtr> outs, ins;
  for (int i = 0; i < streams; ++i) {
    outs.push_back(s.client->OpenStream().stream);
    ins.push_back(s.server->AcceptStream().stream);
  }
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Usage start = Usage::Now();
  for (auto _ : state) {
    base::WaitGroup wg;
    wg.Add(streams);
    for (int i = 0; i < streams; ++i) {
      base::Go(
          [&, i] {
            Transfer(*outs[i], *ins[i], kTransferBytes / streams, chunk);
            wg.Done();
          },
          {.small = true})
          .Detach();
    }
    wg.Wait();
  }
  ReportUsage(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

// A new TCP connection and its first byte, for comparison with a new stream's.
void BM_RawTcpConnectToFirstByte(benchmark::State& state) {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  const std::string addr = l.listener->Addr().String();
  for (auto _ : state) {
    base::ConnResult dialed = base::DialTCP(addr);
    (void)dialed.conn->Write(base::AsBytes("x"));  // the benchmark counts what arrives
    base::ConnResult accepted = l.listener->Accept();
    uint8_t byte;
    (void)accepted.conn->Read(std::span(&byte, 1));  // the benchmark counts what arrives
    (void)dialed.conn->Close();                      // nothing to do if closing fails
    (void)accepted.conn->Close();                    // nothing to do if closing fails
  }
  (void)l.listener->Close();  // nothing to do if closing fails
}

void BM_MuxOpenToFirstByte(benchmark::State& state) {
  Sessions s;
  for (auto _ : state) {
    yamux::StreamPtr out = s.client->OpenStream().stream;
    (void)out->Write(base::AsBytes("x"));  // the benchmark counts what arrives
    yamux::StreamPtr in = s.server->AcceptStream().stream;
    uint8_t byte;
    (void)in->Read(std::span(&byte, 1));  // the benchmark counts what arrives
    (void)out->Close();                   // nothing to do if closing fails
    (void)in->Close();                    // nothing to do if closing fails
  }
}

BENCHMARK(BM_RawTcp)->Arg(16 << 10)->Arg(256 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuxOneStream)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuxStreams)
    ->Args({4, 16 << 10})
    ->Args({64, 16 << 10})
    ->Args({64, 256 << 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcpConnectToFirstByte)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MuxOpenToFirstByte)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
