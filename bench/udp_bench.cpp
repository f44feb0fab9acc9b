// UDP datagrams per second to a local service: through the Forwarder (queue, per-source socket)
// beside a socket sending to the service directly. Each iteration sends a batch both ways of
// measuring and waits until the service has read it; the counters give both rates and their
// ratio (forwarder over direct; 1.0 = no overhead). A datagram lost on the way ends its batch at
// a short watchdog and counts as not delivered.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/net.h"
#include "pkg/proto/udp/udp.h"

namespace {

using namespace qev;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr size_t kSize = 1200;

// Reads up to n datagrams; returns how many came before the watchdog.
int Drain(const base::UDPConnPtr& service, int n) {
  uint8_t buf[2048];
  // fails only when closed or without deadlines
  (void)service->SetReadDeadline(base::Now() + std::chrono::milliseconds(500));
  int got = 0;
  while (got < n && !service->Read(buf).err) ++got;
  return got;
}

void BM_Forwarder(benchmark::State& state) {
  base::UDPConnPtr service = base::ListenUDP("127.0.0.1:0").conn;
  (void)service->SetReadBuffer(4 << 20);  // a refused size keeps the default
  base::UDPAddr dst = *service->LocalAddr().Endpoint();
  base::UDPConnPtr direct = base::DialUDP(dst).conn;
  proto::udp::PacketQueue in(1024), out(1024);
  (void)proto::udp::Forwarder(dst, in, out, 1500, "");  // the benchmark counts what arrives
  std::vector<uint8_t> payload(kSize, 'x');
  base::UDPAddr user = *base::ParseIPPort("192.0.2.1:4000");
  double direct_s = 0, fwd_s = 0;
  int64_t direct_n = 0, fwd_n = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    // the benchmark counts what arrives
    for (int i = 0; i < kBatch; ++i) (void)direct->Write(payload);
    direct_n += Drain(service, kBatch);
    auto t1 = SteadyClock::now();
    for (int i = 0; i < kBatch; ++i) in.Send(proto::udp::NewUDPPacket(payload, std::nullopt, user));
    fwd_n += Drain(service, kBatch);
    auto t2 = SteadyClock::now();
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    fwd_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["direct_pps"] = static_cast<double>(direct_n) / direct_s;
  state.counters["forwarder_pps"] = static_cast<double>(fwd_n) / fwd_s;
  state.counters["ratio"] =
      (static_cast<double>(fwd_n) / fwd_s) / (static_cast<double>(direct_n) / direct_s);
  in.Close();
  out.Close();
  (void)direct->Close();   // nothing to do if closing fails
  (void)service->Close();  // nothing to do if closing fails
}

BENCHMARK(BM_Forwarder)->UseRealTime();

}  // namespace
