// The layers a relay connection may carry, side by side over loopback TCP: a plain `Conn`,
// TLS over it, WebSocket framing over it, and TLS inside WebSocket. Each iteration moves the
// same amount through every stack, one after the other; the counters give each rate and its
// ratio to the plain connection (1.0 = the layer costs nothing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "platform/quic/certgen.h"
#include "platform/tls/tls.h"
#include "platform/websocket/websocket.h"

namespace {

using namespace qev;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;

struct Pair {
  base::ConnPtr sender, receiver;
};

Pair Tcp() {
  auto l = base::ListenTCP("127.0.0.1:0");
  Pair p{base::DialTCP(l.listener->Addr().String()).conn, l.listener->Accept().conn};
  (void)l.listener->Close();  // nothing to do if closing fails
  return p;
}

const platform::quic::PEMPair& Cert() {
  static const platform::quic::PEMPair pair = platform::quic::GenerateSelfSigned().pair;
  return pair;
}

Pair WithTLS(Pair p) {
  platform::tls::ClientConfig c;
  c.insecure_skip_verify = true;
  return {platform::tls::Client(p.sender, c),
          platform::tls::Server(p.receiver, {{Cert().cert_pem, Cert().key_pem}, std::nullopt})};
}

Pair WithWebSocket(Pair p) {
  return {platform::websocket::NewConn(p.sender, "", platform::websocket::Role::kClient),
          platform::websocket::NewConn(p.receiver, "", platform::websocket::Role::kServer)};
}

// Seconds to move `total` bytes from sender to receiver (the first byte handshakes TLS).
double Transfer(const Pair& p, size_t total) {
  std::vector<uint8_t> out(kChunk, 'x'), in(kChunk);
  auto start = Clock::now();
  std::thread writer([&] {
    // the benchmark counts what arrives
    for (size_t sent = 0; sent < total; sent += kChunk) (void)base::WriteAll(*p.sender, out);
  });
  for (size_t got = 0; got < total;) {
    base::IoResult r = p.receiver->Read(in);
    if (r.err) break;
    got += r.n;
  }
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DialLayers(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  struct Stack {
    const char* name;
    Pair pair;
    double secs = 0;
  } stacks[] = {{"plain", Tcp()},
                {"tls", WithTLS(Tcp())},
                {"websocket", WithWebSocket(Tcp())},
                {"tls_in_websocket", WithTLS(WithWebSocket(Tcp()))}};
  for (Stack& s : stacks) Transfer(s.pair, kChunk);  // handshakes out of the measurement
  for (auto _ : state) {
    for (Stack& s : stacks) s.secs += Transfer(s.pair, total);
  }
  const double bytes = static_cast<double>(total) * static_cast<double>(state.iterations());
  for (const Stack& s : stacks) {
    state.counters[std::string(s.name) + "_MiBps"] = bytes / s.secs / (1 << 20);
    if (s.secs != stacks[0].secs)
      state.counters[std::string(s.name) + "_ratio"] = stacks[0].secs / s.secs;
  }
}
BENCHMARK(BM_DialLayers)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
