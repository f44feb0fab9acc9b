// The tunnel end to end beside a direct connection and plain relays of two hops (the tunnel's
// relay and client without the tunnel, for TCP and for UDP), in one run on loopback: bulk TCP
// throughput of one stream and of four at once (multiplexer on and off, TLS on and off, and an SSH
// remote forward when one is set up), new connections per second, the round trip of a small
// request, UDP datagrams per second and their round trip through a udp proxy, and the client's
// memory with 1,000 idle connections. The client's CPU time is read from its own process, apart
// from the relay test peer's.
//
// Every section runs twice: on the machine as it is, and under a load the benchmark makes itself
// (one busy task per core, as a game beside its server). Every figure is the median of rounds that
// visit the paths in turn, so that a change of load on the machine falls on all of them alike;
// each table gives the ratio to the direct connection, and under it the targets of the tunnel and
// whether this run met them. Watchdogs bound every wait: a path that fails is reported as failed,
// never waited for.
//
// Usage: bench_tunnel_bench [--quick] [--quiet-only] [--only=memory|bulk|conns|latency|udp]
// [--tunnel=NAME] [--pool=N]. --tunnel measures only the tunnel of that name ("mux tls") beside
// the references, for profiling it; --pool sets the client's transport.poolCount (by default the
// launcher's, 1; the relay keeps at most 5 ready). The SSH column needs
// a forward that scripts/bench-tunnel.sh sets up and describes in the environment:
// QEV_BENCH_SSH_FORWARD (the forward's public address), QEV_BENCH_SSH_TARGET (the local address it
// leads to, where the bulk service then listens too) and QEV_BENCH_SSH_PID (the ssh client, whose
// memory is read); or QEV_BENCH_SSH_SKIP with the reason there is none. QEVC_RUN_BIN overrides the
// client program; QEV_BENCH_BASE_BIN names a second one whose tunnels are measured beside.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "bench/tunnel_process.h"

namespace {

using namespace qev;
using qev::bench::LocalServices;
using qev::bench::Tunnel;
using Clock = std::chrono::steady_clock;

constexpr auto kWatchdog = std::chrono::seconds(60);

// The names of the rows the targets speak of.
constexpr const char* kDirect = "direct";
constexpr const char* kPlainTcp = "plain 2-hop relay";
constexpr const char* kPlainUdp = "plain 2-hop udp relay";
constexpr const char* kMux = "tunnel mux";
constexpr const char* kNoMux = "tunnel no-mux";
constexpr const char* kMuxTLS = "tunnel mux tls";
constexpr const char* kSSH = "ssh -R";

struct Budget {
  int rounds = 4;  // even: see Visit
  uint64_t bulk_bytes = 256ull << 20;
  int conns = 2000;  // new connections per path and round
  int pings = 2000;  // round trips per path and round
  int udp_batches = 400;
  int idle = 1000;
};

// One place a measurement goes: a name and the addresses of its services (empty: not offered).
struct Path {
  std::string name;
  std::string bulk, echo, udp;
  pid_t pid = -1;  // the process that carries it, for its memory and CPU time
};

// One pass over the sections: on the machine as it is, or under the benchmark's own load.
struct Run {
  std::string label;  // for the titles
  bool quiet = true;
};

// One busy task per core for as long as it lives, the load of a game that shares the machine.
class CpuLoad {
 public:
  explicit CpuLoad(int tasks) {
    for (int i = 0; i < tasks; ++i) {
      tasks_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    stop_.store(true);
    for (auto& t : tasks_) t.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};  // keeps the loop's work from being optimised away
  std::vector<std::thread> tasks_;
};

int Find(const std::vector<Path>& paths, const char* name) {
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// The CPU time and context switches of a process over a span of work, summed over rounds.
struct CpuMeter {
  double seconds = 0;
  long switches = 0;
  bool known = true;

  template <class F>
  auto Measure(pid_t pid, F&& work) {
    const double cpu = pid > 0 ? bench::ProcCpuSeconds(pid) : -1;
    const long sw = pid > 0 ? bench::ProcSwitches(pid) : -1;
    auto result = work();
    const double cpu_after = pid > 0 ? bench::ProcCpuSeconds(pid) : -1;
    const long sw_after = pid > 0 ? bench::ProcSwitches(pid) : -1;
    if (cpu < 0 || cpu_after < 0 || sw < 0 || sw_after < 0) {
      known = false;
    } else {
      seconds += cpu_after - cpu;
      switches += sw_after - sw;
    }
    return result;
  }
};

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

base::ConnPtr Dial(const std::string& addr) {
  base::DialOptions o;
  o.timeout = std::chrono::seconds(10);
  base::ConnResult c = base::DialTCP(addr, o);
  if (c.err) return nullptr;
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + kWatchdog);
  return c.conn;
}

bool Request(base::Conn& c, char kind, uint64_t bytes) {
  return !base::WriteAll(c, bench::BulkHeader(kind, bytes)).err;
}

// Seconds to move `bytes` from the user to the service ('U') or back ('D'), the connect
// included; negative when the transfer failed.
double Bulk(const std::string& addr, char kind, uint64_t bytes) {
  auto start = Clock::now();
  base::ConnPtr c = Dial(addr);
  if (!c || !Request(*c, kind, bytes)) return -1;
  std::vector<uint8_t> buf(bench::kBulkChunk, 'u');
  bool ok = true;
  if (kind == 'U') {
    for (uint64_t left = bytes; ok && left > 0;) {
      size_t n = std::min<uint64_t>(left, buf.size());
      ok = !base::WriteAll(*c, std::span(buf.data(), n)).err;
      left -= n;
    }
    uint8_t ack = 0;
    ok = ok && !base::ReadFull(*c, std::span(&ack, 1)).err && ack == 'k';
  } else {
    for (uint64_t left = bytes; ok && left > 0;) {
      base::IoResult r = c->Read(std::span(buf.data(), std::min<uint64_t>(left, buf.size())));
      left -= r.n;
      ok = !r.err || left == 0;
    }
  }
  double secs = Since(start);
  (void)c->Close();  // nothing to do if closing fails
  return ok ? secs : -1;
}

// Runs `fn(worker)` on `workers` threads at once.
void Parallel(int workers, const std::function<void(int)>& fn) {
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) ts.emplace_back(fn, w);
  for (auto& t : ts) t.join();
}

// Seconds to move `bytes` in all over `streams` connections at once (Bulk on each).
double BulkStreams(const std::string& addr, char kind, uint64_t bytes, int streams) {
  if (streams == 1) return Bulk(addr, kind, bytes);
  auto start = Clock::now();
  std::atomic<bool> failed{false};
  Parallel(streams, [&](int) {
    if (Bulk(addr, kind, bytes / static_cast<uint64_t>(streams)) < 0) failed = true;
  });
  return failed ? -1 : Since(start);
}

// New connections per second, each carrying one byte there and back, from 8 users at once;
// negative when any failed.
double ConnRate(const std::string& addr, int total) {
  constexpr int kWorkers = 8;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  Parallel(kWorkers, [&](int) {
    for (int i = 0; i < total / kWorkers; ++i) {
      base::ConnPtr c = Dial(addr);
      uint8_t b = 'c';
      if (!c || base::WriteAll(*c, std::span(&b, 1)).err ||
          base::ReadFull(*c, std::span(&b, 1)).err) {
        failed.fetch_add(1);
      }
      if (c) (void)c->Close();  // nothing to do if closing fails
    }
  });
  double secs = Since(start);
  return failed.load() ? -1 : (total / kWorkers * kWorkers) / secs;
}

// Round trips of a 64-byte request on one connection, in microseconds; empty on failure.
std::vector<double> PingPong(const std::string& addr, int n) {
  base::ConnPtr c = Dial(addr);
  if (!c) return {};
  std::vector<uint8_t> out(64, 'p'), in(64);
  std::vector<double> us;
  for (int i = -100; i < n; ++i) {  // the first hundred warm the path up
    auto t = Clock::now();
    if (base::WriteAll(*c, out).err || base::ReadFull(*c, in).err) return {};
    if (i >= 0) us.push_back(Since(t) * 1e6);
  }
  (void)c->Close();  // nothing to do if closing fails
  return us;
}

base::UDPConnPtr UdpUser(const std::string& addr) {
  base::UDPConnResult u = base::DialUDP(addr);
  if (u.err) return nullptr;
  (void)u.conn->SetReadBuffer(4 << 20);   // a refused size keeps the default
  (void)u.conn->SetWriteBuffer(4 << 20);  // a refused size keeps the default
  // The first datagram of a source opens its way through the relay and the client.
  uint8_t b[64] = {'w'};
  for (int i = 0; i < 20; ++i) {
    (void)u.conn->Write(std::span(b, sizeof b));  // the benchmark counts what arrives
    // fails only when closed or without deadlines
    (void)u.conn->SetReadDeadline(base::Now() + std::chrono::milliseconds(250));
    if (!u.conn->Read(b).err) return u.conn;
  }
  return nullptr;
}

struct UdpRate {
  double pps = -1;
  double loss = 0;  // share of datagrams that did not come back
};

// Echoed 512-byte datagrams per second, sent in batches of 32 and read back before the next
// batch (a batch waits 100 ms at most for its stragglers).
UdpRate UdpThroughput(const std::string& addr, int batches) {
  constexpr int kBatch = 32;
  base::UDPConnPtr u = UdpUser(addr);
  if (!u) return {};
  std::vector<uint8_t> payload(512, 'g');
  uint8_t buf[2048];
  long got = 0;
  auto start = Clock::now();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < kBatch; ++i) (void)u->Write(payload);  // the benchmark counts what arrives
    // fails only when closed or without deadlines
    (void)u->SetReadDeadline(base::Now() + std::chrono::milliseconds(100));
    for (int i = 0; i < kBatch && !u->Read(buf).err; ++i) ++got;
  }
  double secs = Since(start);
  (void)u->Close();  // nothing to do if closing fails
  const double sent = static_cast<double>(batches) * kBatch;
  return {static_cast<double>(got) / secs, std::max(0.0, 1.0 - static_cast<double>(got) / sent)};
}

// Round trips of one 64-byte datagram at a time, in microseconds; a datagram not back within
// 200 ms counts as lost (`lost`).
std::vector<double> UdpPing(const std::string& addr, int n, int& lost) {
  base::UDPConnPtr u = UdpUser(addr);
  lost = 0;
  if (!u) return {};
  uint8_t out[64] = {}, in[2048];
  std::vector<double> us;
  for (uint32_t seq = 1; seq <= static_cast<uint32_t>(n); ++seq) {
    std::memcpy(out, &seq, sizeof seq);
    auto t = Clock::now();
    (void)u->Write(std::span(out, sizeof out));  // the benchmark counts what arrives
    // fails only when closed or without deadlines
    (void)u->SetReadDeadline(base::Now() + std::chrono::milliseconds(200));
    bool back = false;
    for (;;) {
      base::IoResult r = u->Read(in);
      if (r.err) break;
      if (r.n == sizeof out && std::memcmp(in, &seq, sizeof seq) == 0) {
        back = true;
        break;
      }
    }
    if (back) {
      us.push_back(Since(t) * 1e6);
    } else {
      ++lost;
    }
  }
  (void)u->Close();  // nothing to do if closing fails
  return us;
}

struct IdleMemory {
  long rss_before = -1, rss_after = -1;  // KiB
  long threads_before = -1, threads_after = -1;
  int opened = 0;
};

// The memory of `pid` before and with `n` idle connections through `addr` (each one checked
// end to end with a one-byte bulk request, then left open).
IdleMemory Idle(const std::string& addr, pid_t pid, int n) {
  IdleMemory m;
  m.rss_before = bench::ProcStatus(pid, "VmRSS");
  m.threads_before = bench::ProcStatus(pid, "Threads");
  constexpr int kWorkers = 8;
  std::vector<std::vector<base::ConnPtr>> held(kWorkers);
  Parallel(kWorkers, [&](int w) {
    for (int i = w; i < n; i += kWorkers) {
      base::ConnPtr c = Dial(addr);
      uint8_t b = 'i';
      if (!c || !Request(*c, 'U', 1) || base::WriteAll(*c, std::span(&b, 1)).err ||
          base::ReadFull(*c, std::span(&b, 1)).err) {
        if (c) (void)c->Close();  // nothing to do if closing fails
        continue;
      }
      (void)c->SetDeadline({});  // fails only when closed or without deadlines
      held[w].push_back(c);
    }
  });
  for (auto& h : held) m.opened += static_cast<int>(h.size());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the tasks of the last ones settle
  m.rss_after = bench::ProcStatus(pid, "VmRSS");
  m.threads_after = bench::ProcStatus(pid, "Threads");
  for (auto& h : held) {
    for (auto& c : h) (void)c->Close();  // nothing to do if closing fails
  }
  return m;
}

std::string Ratio(double value, double direct) {
  if (value < 0 || direct <= 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", value / direct);
  return b;
}

std::string Num(double v, const char* fmt = "%.1f") {
  if (v < 0) return "failed";
  char b[32];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// The path visited `k`-th in round `round`: each round starts a further part of the way round the
// list, so that no path is always the one measured first, and every other round goes the other
// way round, so that of two neighbours (a tunnel and its "(base)" copy) each is measured first as
// often as the other. Which of two instances of one program measures faster changes from round
// to round on a shared machine (by a fifth and more for the multiplexed rows); a fixed order
// would turn that into a bias of position.
size_t Visit(size_t k, size_t n, int round, int rounds) {
  const size_t start = static_cast<size_t>(round) * n / static_cast<size_t>(std::max(rounds, 1));
  const size_t step = round % 2 == 0 ? k : n - 1 - k;
  return (step + start) % n;
}

// Runs `measure` for every path that offers `field`, round after round; the median per path.
std::vector<double> Rounds(const std::vector<Path>& paths, int rounds,
                           const std::function<std::string(const Path&)>& field,
                           const std::function<double(size_t, const std::string&)>& measure) {
  std::vector<std::vector<double>> got(paths.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      const size_t i = Visit(k, paths.size(), r, rounds);
      std::string addr = field(paths[i]);
      if (addr.empty()) continue;
      double v = measure(i, addr);
      if (v < 0) {
        got[i].assign(1, -1);
        continue;
      }
      if (got[i].empty() || got[i][0] >= 0) got[i].push_back(v);
    }
  }
  std::vector<double> out;
  for (auto& g : got) out.push_back(g.empty() ? -2 : (g[0] < 0 ? -1 : Median(g)));
  return out;
}

// One target under a table: "at least" or "at most" `bound`, and whether `value` of this run met
// it (a value that could not be measured has not).
void Target(const std::string& what, double value, double bound, bool at_least,
            const char* fmt = "%.2f") {
  const bool met = value >= 0 && (at_least ? value >= bound : value <= bound);
  std::printf("  target: %-52s %s %-8s this run %-8s %s\n", what.c_str(),
              at_least ? ">=" : "<=", Num(bound, fmt).c_str(),
              value < 0 ? "-" : Num(value, fmt).c_str(), met ? "met" : "NOT MET");
}

// The ratio of two figures, or -1 when either is missing.
double Over(double value, double reference) {
  return value < 0 || reference <= 0 ? -1 : value / reference;
}

double At(const std::vector<double>& v, int i) {
  return i < 0 ? -1 : v[static_cast<size_t>(i)];
}

// Bulk throughput of one stream, or of `streams` at once that move the same bytes between them;
// the rates of one stream, when given, for the streams' targets.
std::vector<double> Bulk(const std::vector<Path>& paths, const Budget& b, const Run& run,
                         const std::string& ssh_note, int streams = 1,
                         const std::vector<double>& one = {}) {
  const double mib = static_cast<double>(b.bulk_bytes) / (1 << 20);
  std::vector<CpuMeter> cpu(paths.size());
  auto rate = [&](char kind) {
    return [&, kind](size_t i, const std::string& addr) {
      double s = cpu[i].Measure(paths[i].pid,
                                [&] { return BulkStreams(addr, kind, b.bulk_bytes, streams); });
      return s < 0 ? -1 : mib / s;
    };
  };
  for (const Path& p : paths) {  // warm every path up: buffers, windows, caches
    if (!p.bulk.empty()) {
      BulkStreams(p.bulk, 'U', 32 << 20, streams), BulkStreams(p.bulk, 'D', 32 << 20, streams);
    }
  }
  std::vector<double> up = Rounds(
      paths, b.rounds, [](const Path& p) { return p.bulk; }, rate('U'));
  std::vector<double> down = Rounds(
      paths, b.rounds, [](const Path& p) { return p.bulk; }, rate('D'));
  const int ssh = Find(paths, kSSH);
  const double ssh_up = At(up, ssh), ssh_down = At(down, ssh);
  const double gib_moved = 2.0 * b.rounds * static_cast<double>(b.bulk_bytes) / (1 << 30);
  std::printf("\nBulk TCP throughput, %.0f MiB per transfer%s, MiB/s (median of %d), %s\n", mib,
              streams == 1 ? "" : (" over " + std::to_string(streams) + " streams at once").c_str(),
              b.rounds, run.label.c_str());
  std::printf("  %-22s %12s %8s %8s %12s %8s %8s %14s\n", "path", "to service", "ratio", "vs ssh",
              "from service", "ratio", "vs ssh", "client CPU s/GiB");
  for (size_t i = 0; i < paths.size(); ++i) {
    if (up[i] == -2) continue;
    std::string per_gib = paths[i].pid > 0 && cpu[i].known && i != static_cast<size_t>(ssh)
                              ? Num(cpu[i].seconds / gib_moved, "%.2f")
                              : "";
    std::printf("  %-22s %12s %8s %8s %12s %8s %8s %14s\n", paths[i].name.c_str(),
                Num(up[i]).c_str(), Ratio(up[i], up[0]).c_str(), Ratio(up[i], ssh_up).c_str(),
                Num(down[i]).c_str(), Ratio(down[i], down[0]).c_str(),
                Ratio(down[i], ssh_down).c_str(), per_gib.c_str());
  }
  if (!ssh_note.empty()) std::printf("  %-22s skipped: %s\n", kSSH, ssh_note.c_str());
  const int tls = Find(paths, kMuxTLS), nomux = Find(paths, kNoMux), plain = Find(paths, kPlainTcp);
  if (streams > 1) {
    const int mux = Find(paths, kMux);
    const std::string n = std::to_string(streams);
    for (int i : {mux, tls}) {
      if (i < 0 || one.size() != 2 * paths.size()) continue;
      const size_t k = static_cast<size_t>(i);
      Target(paths[k].name + ", " + n + " streams to service vs one", Over(up[k], one[k]), 1, true);
      Target(paths[k].name + ", " + n + " streams from service vs one",
             Over(down[k], one[paths.size() + k]), 1, true);
    }
    std::vector<double> both = up;
    both.insert(both.end(), down.begin(), down.end());
    return both;
  }
  if (ssh >= 0) {
    Target("tunnel mux tls to service, vs ssh -R", Over(At(up, tls), ssh_up), 2, true);
    Target("tunnel mux tls from service, vs ssh -R", Over(At(down, tls), ssh_down), 2, true);
  }
  Target("tunnel no-mux to service, vs plain 2-hop relay", Over(At(up, nomux), At(up, plain)), 0.9,
         true);
  Target("tunnel no-mux from service, vs plain 2-hop relay", Over(At(down, nomux), At(down, plain)),
         0.9, true);
  std::vector<double> both = up;
  both.insert(both.end(), down.begin(), down.end());
  return both;
}

void Connections(const std::vector<Path>& paths, const Budget& b, const Run& run) {
  std::vector<double> rate = Rounds(
      paths, b.rounds, [](const Path& p) { return p.echo; },
      [&](size_t, const std::string& addr) { return ConnRate(addr, b.conns); });
  const int plain = Find(paths, kPlainTcp);
  std::printf(
      "\nNew connections per second, 8 users at once, one byte each way (median of %d), %s\n",
      b.rounds, run.label.c_str());
  std::printf("  %-22s %12s %8s %10s\n", "path", "conn/s", "ratio", "vs plain");
  for (size_t i = 0; i < paths.size(); ++i) {
    if (rate[i] == -2) continue;
    std::printf("  %-22s %12s %8s %10s\n", paths[i].name.c_str(), Num(rate[i], "%.0f").c_str(),
                Ratio(rate[i], rate[0]).c_str(), Ratio(rate[i], At(rate, plain)).c_str());
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].pid <= 0 || rate[i] == -2) continue;
    Target(paths[i].name + ", vs plain 2-hop relay", Over(rate[i], At(rate, plain)), 0.8, true);
  }
}

// What a path adds to the direct one: the difference of the medians and of the 99th percentiles.
struct Added {
  bool known = false;
  double median = -1, p99 = -1;  // either may be below zero: noise may make a path look faster
};

// A figure that may be below zero, or "-" when unknown.
std::string Signed(bool known, double v) {
  if (!known) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Prints median and 99th percentile of round trips per path, and what each adds to direct.
std::vector<Added> PrintLatency(const std::vector<Path>& paths,
                                const std::vector<std::vector<double>>& us,
                                const std::vector<int>* lost) {
  std::printf("  %-22s %10s %10s %12s %12s %8s%s\n", "path", "median us", "p99 us", "added med",
              "added p99", "ratio", lost ? "     lost" : "");
  const double direct = Median(us[0]), direct99 = Percentile(us[0], 0.99);
  std::vector<Added> added(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (us[i].empty() && (!lost || (*lost)[i] == 0)) continue;
    const double med = Median(us[i]), p99 = Percentile(us[i], 0.99);
    if (i > 0 && !us[i].empty() && direct >= 0) added[i] = {true, med - direct, p99 - direct99};
    std::printf("  %-22s %10s %10s %12s %12s %8s", paths[i].name.c_str(), Num(med).c_str(),
                Num(p99).c_str(), i == 0 ? "" : Signed(added[i].known, added[i].median).c_str(),
                i == 0 ? "" : Signed(added[i].known, added[i].p99).c_str(),
                Ratio(med, direct).c_str());
    if (lost) std::printf(" %8d", (*lost)[i]);
    std::printf("\n");
  }
  return added;
}

void Latency(const std::vector<Path>& paths, const Budget& b, const Run& run) {
  std::vector<std::vector<double>> us(paths.size());
  for (int r = 0; r < b.rounds; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      const size_t i = Visit(k, paths.size(), r, b.rounds);
      if (paths[i].echo.empty()) continue;
      std::vector<double> got = PingPong(paths[i].echo, b.pings);
      us[i].insert(us[i].end(), got.begin(), got.end());
    }
  }
  std::printf("\nRound trip of a 64-byte request on an open connection (%d per path), %s\n",
              b.pings * b.rounds, run.label.c_str());
  std::vector<Added> added = PrintLatency(paths, us, nullptr);
  const int plain = Find(paths, kPlainTcp);
  const double plain_added = plain < 0 ? -1 : added[static_cast<size_t>(plain)].median;
  for (const char* name : {kMux, kMuxTLS}) {
    const int i = Find(paths, name);
    if (i < 0) continue;
    Target(std::string(name) + " added median, vs plain 2-hop relay's",
           Over(added[static_cast<size_t>(i)].median, plain_added), 1.5, false);
  }
}

void Udp(const std::vector<Path>& paths, const Budget& b, const Run& run) {
  std::vector<std::vector<double>> pps(paths.size()), loss(paths.size());
  std::vector<std::vector<double>> us(paths.size());
  std::vector<int> lost(paths.size(), 0);
  std::vector<CpuMeter> cpu(paths.size());
  std::vector<double> echoed(paths.size(), 0);
  for (int r = 0; r < b.rounds; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      const size_t i = Visit(k, paths.size(), r, b.rounds);
      if (paths[i].udp.empty()) continue;
      UdpRate rate =
          cpu[i].Measure(paths[i].pid, [&] { return UdpThroughput(paths[i].udp, b.udp_batches); });
      pps[i].push_back(rate.pps);
      loss[i].push_back(rate.loss);
      echoed[i] += static_cast<double>(b.udp_batches) * 32 * (1 - rate.loss);
      int l = 0;
      std::vector<double> got = UdpPing(paths[i].udp, b.pings / 2, l);
      us[i].insert(us[i].end(), got.begin(), got.end());
      lost[i] += l;
    }
  }
  std::printf("\nUDP datagrams of 512 bytes echoed per second, batches of 32 (median of %d), %s\n",
              b.rounds, run.label.c_str());
  std::printf("  %-22s %12s %8s %8s %18s %16s\n", "path", "datagram/s", "ratio", "lost %",
              "client CPU ms/10k", "client sw/dgram");
  const double direct = Median(pps[0]);
  std::vector<double> ratio(paths.size(), -1);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (pps[i].empty()) continue;
    double v = Median(pps[i]);
    ratio[i] = Over(v, direct);
    std::string per_10k, switches;
    if (paths[i].pid > 0 && cpu[i].known && echoed[i] > 0) {
      per_10k = Num(cpu[i].seconds * 1e3 * 1e4 / echoed[i], "%.1f");
      switches = Num(static_cast<double>(cpu[i].switches) / echoed[i], "%.2f");
    }
    std::printf("  %-22s %12s %8s %8s %18s %16s\n", paths[i].name.c_str(), Num(v, "%.0f").c_str(),
                Ratio(v, direct).c_str(), Num(Median(loss[i]) * 100, "%.2f").c_str(),
                per_10k.c_str(), switches.c_str());
  }
  const int tls = Find(paths, kMuxTLS), plain = Find(paths, kPlainUdp);
  Target("tunnel mux tls datagram/s, vs direct", At(ratio, tls), 0.5, true);
  std::printf("\nUDP round trip of one 64-byte datagram (%d per path), %s\n",
              b.pings / 2 * b.rounds, run.label.c_str());
  std::vector<Added> added = PrintLatency(paths, us, &lost);
  if (tls >= 0) {
    const double plain_added = plain < 0 ? -1 : added[static_cast<size_t>(plain)].median;
    Target("tunnel mux tls added median, vs plain 2-hop udp relay's",
           Over(added[static_cast<size_t>(tls)].median, plain_added), 2, false);
    if (run.quiet) {
      Target("tunnel mux tls p99 (us)", Percentile(us[static_cast<size_t>(tls)], 0.99), 1000, false,
             "%.0f");
    }
  }
}

void Memory(const std::vector<Path>& paths, const Budget& b) {
  std::vector<IdleMemory> got;
  for (const Path& p : paths) got.push_back(Idle(p.bulk, p.pid, b.idle));
  auto per_conn = [](const IdleMemory& m) {
    return m.opened > 0 && m.rss_before >= 0
               ? static_cast<double>(m.rss_after - m.rss_before) / m.opened
               : -1.0;
  };
  const double ssh = paths.back().name == kSSH ? per_conn(got.back()) : -1;
  std::printf("\nMemory of the carrying process with %d idle connections (RSS in MiB)\n", b.idle);
  std::printf("  %-22s %7s %8s %10s %9s %11s %8s\n", "path", "opened", "before", "with idle",
              "KiB/conn", "threads", "vs ssh");
  for (size_t i = 0; i < paths.size(); ++i) {
    const IdleMemory& m = got[i];
    std::printf("  %-22s %7d %8s %10s %9s %5ld->%-5ld %8s\n", paths[i].name.c_str(), m.opened,
                Num(static_cast<double>(m.rss_before) / 1024).c_str(),
                Num(static_cast<double>(m.rss_after) / 1024).c_str(), Num(per_conn(m)).c_str(),
                m.threads_before, m.threads_after, Ratio(per_conn(m), ssh).c_str());
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].name == kSSH || got[i].opened < b.idle) {
      if (paths[i].name != kSSH) Target(paths[i].name + " KiB per idle connection", -1, 32, false);
      continue;
    }
    Target(paths[i].name + " KiB per idle connection", per_conn(got[i]), 32, false, "%.1f");
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  Budget budget;
  std::string only;         // one section alone, for profiling it
  bool quiet_only = false;  // no pass under the benchmark's own load
  std::string tunnel;       // one tunnel alone, for profiling it
  int pool = bench::kClientPoolCount;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--tunnel=", 9) == 0) tunnel = std::string("tunnel ") + (argv[i] + 9);
    if (std::strncmp(argv[i], "--pool=", 7) == 0) pool = std::atoi(argv[i] + 7);
    if (std::strcmp(argv[i], "--quiet-only") == 0) quiet_only = true;
    if (std::strcmp(argv[i], "--quick") == 0) {
      budget = {.rounds = 1,
                .bulk_bytes = 64ull << 20,
                .conns = 400,
                .pings = 400,
                .udp_batches = 100,
                .idle = 1000};
    }
  }
  signal(SIGPIPE, SIG_IGN);
  bench::RaiseFileLimit();

  LocalServices services;
  if (!services.ok()) {
    std::fprintf(stderr, "tunnel bench: cannot listen on loopback\n");
    return 1;
  }
  std::string ssh_note = Env("QEV_BENCH_SSH_SKIP");
  std::string ssh_forward = Env("QEV_BENCH_SSH_FORWARD");
  if (ssh_forward.empty() && ssh_note.empty()) {
    ssh_note = "no forward set up (scripts/bench-tunnel.sh sets one up)";
  }
  if (!ssh_forward.empty() && !services.ListenBulkAt(Env("QEV_BENCH_SSH_TARGET"))) {
    ssh_note = "cannot listen on the forward's target " + Env("QEV_BENCH_SSH_TARGET");
    ssh_forward.clear();
  }

  // Two plain relays in a row for each service: the tunnel's two hops without the tunnel.
  bench::PlainRelay bulk_hop2(services.bulk_addr()), bulk_hop1(bulk_hop2.addr());
  bench::PlainRelay echo_hop2(services.echo_addr()), echo_hop1(echo_hop2.addr());
  bench::PlainUdpRelay udp_hop2(services.udp_addr()), udp_hop1(udp_hop2.addr());
  std::vector<Path> paths = {
      {kDirect, services.bulk_addr(), services.echo_addr(), services.udp_addr()},
      {kPlainTcp, bulk_hop1.addr(), echo_hop1.addr(), ""},
      {kPlainUdp, "", "", udp_hop1.addr()}};
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  const std::vector<bench::TunnelSettings> settings = {{"tunnel mux", true, false},
                                                       {"tunnel no-mux", false, false},
                                                       {"tunnel mux tls", true, true},
                                                       {"tunnel no-mux tls", false, true}};
  // A second client program, for a change measured beside the program before it in one run:
  // each tunnel again with it, its rows marked "(base)".
  const std::string base_bin = Env("QEV_BENCH_BASE_BIN");
  std::vector<std::pair<bench::TunnelSettings, std::string>> clients;
  for (auto s : settings) {
    if (!tunnel.empty() && s.name != tunnel) continue;
    s.pool = pool;
    clients.emplace_back(s, bench::ClientBin());
    if (!base_bin.empty()) {
      s.name += " (base)";
      clients.emplace_back(s, base_bin);
    }
  }
  for (const auto& [s, bin] : clients) {
    auto t = std::make_unique<Tunnel>(s, services, bin);
    if (std::string err = t->Start(); !err.empty()) {
      std::printf("%s: not measured: %s\n", s.name.c_str(), err.c_str());
      continue;
    }
    paths.push_back({t->name(), t->bulk_addr(), t->echo_addr(), t->udp_addr(), t->pid()});
    tunnels.push_back(std::move(t));
  }
  if (!ssh_forward.empty()) {
    pid_t ssh_pid = static_cast<pid_t>(std::atoi(Env("QEV_BENCH_SSH_PID").c_str()));
    if (ssh_pid <= 0) ssh_pid = -1;
    paths.push_back({kSSH, ssh_forward, "", "", ssh_pid});
  }

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("Tunnel benchmark on loopback: %ld cores, load average %.2f %.2f %.2f at start\n",
              sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  std::printf("Tunnel: relay test peer in this process, tunnel client in a process of its own.\n");

  // The memory first, while the client processes are fresh, of the paths with a process of
  // their own.
  std::vector<Path> carried;
  for (const Path& p : paths) {
    if (p.pid > 0) carried.push_back(p);
  }
  auto wanted = [&](const char* section) { return only.empty() || only == section; };
  // The memory of idle connections does not depend on the load: it is measured once.
  if (wanted("memory")) Memory(carried, budget);
  const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const Run quiet{"on the machine as it is", true};
  const Run loaded{"under load (" + std::to_string(cores) + " busy tasks)", false};
  // Each section runs quiet and then loaded, so that the two see the machine alike.
  auto both = [&](const std::function<void(const Run&)>& section) {
    section(quiet);
    if (quiet_only) return;
    CpuLoad busy(cores);
    section(loaded);
  };
  if (wanted("bulk")) {
    both([&](const Run& r) {
      const std::vector<double> one = Bulk(paths, budget, r, ssh_note);
      (void)Bulk(paths, budget, r, ssh_note, 4, one);
    });
  }
  if (wanted("conns")) both([&](const Run& r) { Connections(paths, budget, r); });
  if (wanted("latency")) both([&](const Run& r) { Latency(paths, budget, r); });
  if (wanted("udp")) both([&](const Run& r) { Udp(paths, budget, r); });
  getloadavg(load, 3);
  std::printf("\nLoad average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
