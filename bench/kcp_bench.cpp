// KCP sessions against plain UDP and TCP on loopback, side by side in one run: throughput of a
// one-way bulk transfer, and the round trip of a small message.
//
//   bench_kcp_bench --benchmark_counters_tabular=true
//
// "kcp" uses the settings of a peer-to-peer tunnel (write delay on, acknowledgements with the
// 20 ms update); "kcp_nodelay" the same with write delay and delayed acknowledgements off, which
// shows the engine's own latency. Plain UDP has no reliability: its throughput counts what
// arrived, and its round trip retries a lost ping.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "platform/kcp/session.h"

namespace {

using namespace qev;
using platform::kcp::Config;

struct ConnPair {
  base::ConnPtr a, b;
  std::vector<base::UDPConnPtr> sockets;
  base::ListenerPtr listener;
  ~ConnPair() {
    if (a) (void)a->Close();                   // nothing to do if closing fails
    if (b) (void)b->Close();                   // nothing to do if closing fails
    for (auto& s : sockets) (void)s->Close();  // nothing to do if closing fails
    if (listener) (void)listener->Close();     // nothing to do if closing fails
  }
};

int PortOf(const base::Addr& addr) {
  return addr.Endpoint()->port;
}

std::unique_ptr<ConnPair> KcpPair(bool nodelay) {
  Config config;
  config.send_window = 1024;
  config.receive_window = 1024;
  if (nodelay) {
    config.write_delay = false;
    config.ack_no_delay = true;
  }
  auto p = std::make_unique<ConnPair>();
  auto sa = base::ListenUDP("127.0.0.1:0").conn;
  auto sb = base::ListenUDP("127.0.0.1:0").conn;
  for (auto& s : {sa, sb}) {
    (void)s->SetReadBuffer(4 << 20);   // a refused size keeps the default
    (void)s->SetWriteBuffer(4 << 20);  // a refused size keeps the default
  }
  base::UDPAddr addr_a{base::IP::V4Loopback(), PortOf(sa->LocalAddr()), ""};
  base::UDPAddr addr_b{base::IP::V4Loopback(), PortOf(sb->LocalAddr()), ""};
  p->a = platform::kcp::NewSession(sa, false, addr_b, 1, config).session;
  p->b = platform::kcp::NewSession(sb, false, addr_a, 1, config).session;
  p->sockets = {sa, sb};
  return p;
}

std::unique_ptr<ConnPair> TcpPair() {
  auto p = std::make_unique<ConnPair>();
  p->listener = base::ListenTCP("127.0.0.1:0").listener;
  p->a = base::DialTCP("127.0.0.1:" + std::to_string(PortOf(p->listener->Addr()))).conn;
  p->b = p->listener->Accept().conn;
  return p;
}

// Two connected UDP sockets pointing at each other. Each must know the other's port before it is
// bound: the ports come from probes, and when another socket takes one in between, the bind
// fails and the pair is made again on new ones.
std::unique_ptr<ConnPair> UdpConnectedPair() {
  auto p = std::make_unique<ConnPair>();
  base::UDPConnPtr a, b;
  for (int attempt = 0; attempt < 20 && !(a && b); ++attempt) {
    auto probe_a = base::ListenUDP("127.0.0.1:0").conn;
    auto probe_b = base::ListenUDP("127.0.0.1:0").conn;
    int port_a = PortOf(probe_a->LocalAddr()), port_b = PortOf(probe_b->LocalAddr());
    (void)probe_a->Close();  // nothing to do if closing fails
    (void)probe_b->Close();  // nothing to do if closing fails
    base::UDPAddr addr_a{base::IP::V4Loopback(), port_a, ""};
    base::UDPAddr addr_b{base::IP::V4Loopback(), port_b, ""};
    a = base::DialUDP(addr_b, addr_a).conn;
    b = base::DialUDP(addr_a, addr_b).conn;
    if (!(a && b)) {
      if (a) (void)a->Close();  // nothing to do if closing fails
      if (b) (void)b->Close();  // nothing to do if closing fails
      a = b = nullptr;
    }
  }
  if (!(a && b)) {
    fprintf(stderr, "kcp bench: no pair of loopback UDP ports\n");
    std::abort();
  }
  for (auto& s : {a, b}) {
    (void)s->SetReadBuffer(4 << 20);   // a refused size keeps the default
    (void)s->SetWriteBuffer(4 << 20);  // a refused size keeps the default
  }
  p->a = a;
  p->b = b;
  return p;
}

enum Kind { kKcp, kKcpNoDelay, kUdp, kTcp };

std::unique_ptr<ConnPair> MakePair(Kind kind) {
  switch (kind) {
    case kKcp:
      return KcpPair(false);
    case kKcpNoDelay:
      return KcpPair(true);
    case kUdp:
      return UdpConnectedPair();
    case kTcp:
      return TcpPair();
  }
  return nullptr;
}

void Label(benchmark::State& state, Kind kind) {
  static const char* names[] = {"kcp", "kcp_nodelay", "udp", "tcp"};
  state.SetLabel(names[kind]);
}

void BM_Throughput(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  auto pair = MakePair(kind);
  const size_t chunk = kind == kUdp ? 1350 : 64 * 1024;
  const size_t per_iteration = 16u << 20;
  std::vector<uint8_t> out(chunk, 0x5a), in(64 * 1024);
  size_t received_total = 0;
  for (auto _ : state) {
    std::atomic<bool> sent{false};
    std::thread writer([&] {
      for (size_t off = 0; off < per_iteration; off += chunk) {
        if (base::WriteAll(*pair->a, out).err) break;
      }
      sent = true;
    });
    size_t got = 0;
    while (got < per_iteration) {
      // Plain UDP loses datagrams: stop once the writer is done and nothing more comes.
      if (kind == kUdp) {
        // fails only when closed or without deadlines
        (void)pair->b->SetReadDeadline(base::Now() + std::chrono::milliseconds(sent ? 50 : 1000));
      }
      auto r = pair->b->Read(in);
      if (r.err) break;
      got += r.n;
    }
    writer.join();
    received_total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(received_total));
  Label(state, kind);
}

void BM_RoundTrip(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  auto pair = MakePair(kind);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buf[64];
    while (!stop) {
      auto r = pair->b->Read(buf);
      if (r.err) {
        if (base::IsTimeout(r.err)) continue;
        return;
      }
      (void)pair->b->Write(std::span(buf).first(r.n));  // the benchmark counts what arrives
    }
  });
  (void)pair->b->SetReadDeadline({});  // fails only when closed or without deadlines
  uint8_t ping[64] = {1}, pong[64];
  for (auto _ : state) {
    for (;;) {
      (void)pair->a->Write(ping);  // the benchmark counts what arrives
      // fails only when closed or without deadlines
      if (kind == kUdp)
        (void)pair->a->SetReadDeadline(base::Now() + std::chrono::milliseconds(200));
      if (!base::ReadFull(*pair->a, pong).err) break;
      if (kind != kUdp) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
  }
  stop = true;
  (void)pair->a->Close();  // nothing to do if closing fails
  (void)pair->b->Close();  // nothing to do if closing fails
  echo.join();
  Label(state, kind);
}

BENCHMARK(BM_Throughput)->DenseRange(kKcp, kTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->DenseRange(kKcp, kTcp)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
