// QUIC against TCP on loopback, side by side in one run: throughput of a one-way bulk transfer
// on one stream (one connection for TCP), and the latency of opening a stream and getting a
// first byte back (a new connection for TCP, which is what a QUIC stream replaces).
//
//   bench_quic_bench --benchmark_counters_tabular=true
//
// QUIC runs with a self-signed certificate taken without verification: the numbers are the
// transport's, not the handshake's.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "platform/quic/certgen.h"
#include "platform/quic/quic.h"
#include "platform/quic/stream_conn.h"

namespace {

using namespace qev;
namespace quic = platform::quic;

enum Kind { kQuic, kTcp };

// One client end per Open(); the server side echoes the first byte of every stream or
// connection, then drains it.
class Server {
 public:
  virtual ~Server() = default;
  virtual base::ConnPtr Open() = 0;
};

void Serve(base::ConnPtr conn) {
  std::vector<uint8_t> buf(64 * 1024);
  auto r = conn->Read({buf.data(), 1});
  if (r.err || conn->Write({buf.data(), 1}).err) return;
  while (!conn->Read(buf).err) {
  }
  (void)conn->Close();  // nothing to do if closing fails
}

class QuicServer : public Server {
 public:
  QuicServer() {
    auto pair = quic::GenerateSelfSigned().pair;
    quic::TLSSettings server;
    server.cert_pem = pair.cert_pem;
    server.key_pem = pair.key_pem;
    server.alpn = {"qev"};
    quic::Config cfg;
    cfg.max_incoming_streams = 1000;
    listener_ = quic::Listen("127.0.0.1:0", server, cfg).listener;
    quic::TLSSettings client;
    client.verify_peer = false;
    client.alpn = {"qev"};
    client_ = quic::Dial(base::Background(), listener_->Addr().String(), client, cfg).conn;
    server_ = listener_->Accept().conn;
    acceptor_ = std::thread([this] {
      for (;;) {
        auto [s, err] = server_->AcceptStream();
        if (err) return;
        std::thread(Serve, std::make_shared<quic::StreamConn>(s, server_)).detach();
      }
    });
  }
  ~QuicServer() override {
    (void)client_->CloseWithError(0, "");  // nothing to do if closing fails
    acceptor_.join();
    (void)listener_->Close();  // nothing to do if closing fails
  }
  base::ConnPtr Open() override {
    auto [s, err] = client_->OpenStream();
    return err ? nullptr : std::make_shared<quic::StreamConn>(s, client_);
  }

 private:
  quic::ListenerPtr listener_;
  quic::ConnectionPtr client_, server_;
  std::thread acceptor_;
};

class TcpServer : public Server {
 public:
  TcpServer() {
    listener_ = base::ListenTCP("127.0.0.1:0").listener;
    acceptor_ = std::thread([this] {
      for (;;) {
        auto [c, err] = listener_->Accept();
        if (err) return;
        std::thread(Serve, c).detach();
      }
    });
  }
  ~TcpServer() override {
    (void)listener_->Close();  // nothing to do if closing fails
    acceptor_.join();
  }
  base::ConnPtr Open() override { return base::DialTCP(listener_->Addr().String()).conn; }

 private:
  base::ListenerPtr listener_;
  std::thread acceptor_;
};

std::unique_ptr<Server> MakeServer(Kind kind) {
  if (kind == kQuic) return std::make_unique<QuicServer>();
  return std::make_unique<TcpServer>();
}

void BM_Throughput(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  auto server = MakeServer(kind);
  auto conn = server->Open();
  if (!conn) return state.SkipWithError("open failed");
  uint8_t one = 1;
  (void)conn->Write({&one, 1});  // the benchmark counts what arrives
  (void)conn->Read({&one, 1});   // the benchmark counts what arrives
  const size_t per_iteration = 32u << 20;
  std::vector<uint8_t> out(64 * 1024, 0x5a);
  size_t total = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < per_iteration; off += out.size()) {
      if (base::WriteAll(*conn, out).err) return state.SkipWithError("write failed");
    }
    total += per_iteration;
  }
  (void)conn->Close();  // nothing to do if closing fails
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.SetLabel(kind == kQuic ? "quic stream" : "tcp");
}

void BM_OpenAndFirstByte(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  auto server = MakeServer(kind);
  for (auto _ : state) {
    auto conn = server->Open();
    uint8_t b = 7;
    if (!conn || conn->Write({&b, 1}).err || conn->Read({&b, 1}).err) {
      return state.SkipWithError("open failed");
    }
    (void)conn->Close();  // nothing to do if closing fails
  }
  state.SetLabel(kind == kQuic ? "quic stream" : "tcp connection");
}

BENCHMARK(BM_Throughput)->DenseRange(kQuic, kTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndFirstByte)
    ->DenseRange(kQuic, kTcp)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
