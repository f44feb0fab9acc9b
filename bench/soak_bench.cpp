// A long evening of hosting in one run: one tunnel (TLS and the multiplexer on, one pooled work
// connection, as the launcher sets it up) from the tunnel client, a process of its own, to the
// relay test peer in this process, carrying at once
//  - game-like UDP: 16 senders, 60 datagrams of 200 bytes a second each, every echo checked;
//  - a new TCP connection every 50 ms that sends 4-64 KiB to the echo service and checks what
//    comes back;
//  - a 10 s bulk transfer every 2 minutes, to the service and from it in turn;
//  - the relay killed and started again every 5 minutes (30 s past the mark, so that a kill
//    falls in the minute after every other transfer at most).
// Every 10 s it samples the client's resident memory, threads, descriptors and CPU, and prints
// the series as it goes; at the end the growth after the first 5 minutes, each transfer's memory
// before it and 60 s after it, the checks passed and failed (and whether the failures fall in a
// relay restart), and its targets, met or not met.
//
// Counting starts once the tunnel has carried a UDP echo and a TCP echo check (30 s at most), so
// that the client's start-up (the UDP proxy's way through the relay not yet open) is not counted
// as loss.
//
// A check "falls in a restart" when it overlaps the span from the kill until the service is back
// (all proxies registered again and the first TCP and UDP echoes through) and 2 s after; a
// datagram when it was sent from 1 s before the kill to the end of that span.
//
// Usage: bench_soak_bench [--minutes=N] (20 by default). QEVC_RUN_BIN overrides the client
// program.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "bench/tunnel_process.h"

namespace {

using namespace qev;
using Clock = std::chrono::steady_clock;

constexpr int kUdpSenders = 16;
constexpr int kUdpRate = 60;  // datagrams a second per sender
constexpr size_t kDatagram = 200;
constexpr auto kTcpEvery = std::chrono::milliseconds(50);
constexpr size_t kTcpMin = 4 * 1024, kTcpMax = 64 * 1024;
constexpr int kTcpWorkers = 16;
constexpr double kBulkEvery = 120, kBulkSeconds = 10, kAfterBulk = 60;
constexpr double kKillEvery = 300, kKillOffset = 30;
constexpr double kSampleEvery = 10;
constexpr double kSettle = 300;  // the first 5 minutes
constexpr uint64_t kBulkRequest = 16ull << 20;
constexpr long kMiB = 1024;  // KiB

// Where the run's clock starts: set again once the tunnel carries (WaitCarrying), so that every
// schedule and count begins with a working service, not with the client's start.
Clock::time_point g_start = Clock::now();

double Elapsed() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

// Sleeps until `t` seconds after the start, or until `stop` is set; false when stopped.
bool SleepUntil(double t, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const double left = t - Elapsed();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.2)));
  }
  return false;
}

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
base::Mutex g_print_mu;
void Log(const char* fmt, ...) {
  base::MutexLock lock(g_print_mu);
  std::printf("[%7.1f s] ", Elapsed());
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

double Mib(long kib) {
  return static_cast<double>(kib) / kMiB;
}

// One relay restart and when the service came back.
struct Kill {
  double at = 0;
  double registered = -1;  // every proxy has a public address again
  double tcp_back = -1;    // the first TCP check begun after the kill that passed, its end
  double udp_back = -1;    // the first echo of a datagram sent after the kill
  double End() const { return std::max({registered, tcp_back, udp_back, at}) + 2; }
};

struct Sample {
  double t = 0;
  long rss = -1, anon = -1;  // KiB
  long threads = -1, fds = -1;
  double cpu = -1;  // seconds so far
  double load = 0;
};

struct TcpCheck {
  double start = 0, end = 0;
  bool ok = false;
};

struct BulkRun {
  char kind = 'U';
  double start = 0, end = 0;
  uint64_t bytes = 0;
  bool ok = false;
  long rss_before = -1, rss_end = -1, rss_after = -1;  // KiB; after: 60 s after the end
};

// What every task records, read once they have all ended. `mu` is taken where tasks share a
// table; a UDP sender's own lists and the report after the end go without it, so the tables
// carry no lock annotation.
struct Record {
  base::Mutex mu;
  std::vector<Kill> kills;
  std::vector<TcpCheck> tcp;
  std::vector<BulkRun> bulk;
  std::vector<Sample> samples;
  // Per UDP sender: the send time of each sequence number, and whether its echo came back.
  std::vector<double> udp_sent[kUdpSenders];
  std::vector<uint8_t> udp_back[kUdpSenders];
  std::vector<double> udp_back_at[kUdpSenders];
  std::atomic<long> udp_corrupt{0};
};

class Soak {
 public:
  Soak(bench::Tunnel& tunnel, double seconds) : tunnel_(tunnel), seconds_(seconds) {}

  void Run() {
    std::vector<std::thread> tasks;
    tasks.emplace_back([this] { Sampler(); });
    for (int i = 0; i < kUdpSenders; ++i) tasks.emplace_back([this, i] { UdpSender(i); });
    for (int i = 0; i < kTcpWorkers; ++i) tasks.emplace_back([this] { TcpWorker(); });
    tasks.emplace_back([this] { TcpTicker(); });
    tasks.emplace_back([this] { Bulk(); });
    tasks.emplace_back([this] { Killer(); });
    SleepUntil(seconds_, stop_);
    stop_.store(true);
    jobs_cv_.notify_all();
    for (auto& t : tasks) t.join();
  }

  Record& record() { return rec_; }

 private:
  void Sampler() {
    const pid_t pid = tunnel_.pid();
    for (int k = 0;; ++k) {
      if (!SleepUntil(k * kSampleEvery, stop_)) return;
      Sample s;
      s.t = Elapsed();
      s.rss = bench::ProcStatus(pid, "VmRSS");
      s.anon = bench::ProcStatus(pid, "RssAnon");
      s.threads = bench::ProcStatus(pid, "Threads");
      s.fds = bench::ProcFdCount(pid);
      s.cpu = bench::ProcCpuSeconds(pid);
      double load[1] = {};
      getloadavg(load, 1);
      s.load = load[0];
      double cpu_pct = -1;
      {
        base::MutexLock lock(rec_.mu);
        if (!rec_.samples.empty() && s.cpu >= 0 && rec_.samples.back().cpu >= 0) {
          const Sample& p = rec_.samples.back();
          cpu_pct = 100 * (s.cpu - p.cpu) / (s.t - p.t);
        }
        rec_.samples.push_back(s);
      }
      Log("sample: rss %6.1f MiB (anon %6.1f)  threads %3ld  fds %3ld  cpu %5.1f%%  load %.2f",
          Mib(s.rss), Mib(s.anon), s.threads, s.fds, cpu_pct, s.load);
    }
  }

  static void FillDatagram(uint8_t* d, int sender, uint32_t seq) {
    std::memcpy(d, &seq, 4);
    d[4] = static_cast<uint8_t>(sender);
    for (size_t i = 5; i < kDatagram; ++i) d[i] = static_cast<uint8_t>(seq * 31 + sender * 7 + i);
  }

  // Sends on its schedule, whatever happens to the tunnel, and reads echoes in between; the
  // socket is dialed again whenever the proxy's public address changes.
  void UdpSender(int id) {
    std::vector<double>& sent = rec_.udp_sent[id];
    std::vector<uint8_t>& back = rec_.udp_back[id];
    std::vector<double>& back_at = rec_.udp_back_at[id];
    const size_t total = static_cast<size_t>(seconds_ * kUdpRate) + 1;
    sent.reserve(total);
    back.assign(total, 0);
    back_at.assign(total, -1);
    std::string addr;
    base::UDPConnPtr conn;
    uint8_t out[kDatagram], in[2048], want[kDatagram];
    const double start = Elapsed() + static_cast<double>(id) / (kUdpRate * kUdpSenders);
    for (uint32_t seq = 0;; ++seq) {
      const double due = start + static_cast<double>(seq) / kUdpRate;
      const bool sending = due < seconds_ && seq < total;
      const double until = sending ? due : seconds_ + 1.0;  // the last echoes may come late
      // Read echoes until the next send is due.
      while (conn && Elapsed() < until) {
        // fails only when closed or without deadlines
        (void)conn->SetReadDeadline(base::Now() +
                                    std::chrono::duration_cast<base::Duration>(
                                        std::chrono::duration<double>(until - Elapsed())));
        base::IoResult r = conn->Read(in);
        if (r.err) {
          if (!base::IsTimeout(r.err)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        uint32_t got = 0;
        std::memcpy(&got, in, 4);
        if (r.n != kDatagram || got >= sent.size()) {
          rec_.udp_corrupt.fetch_add(1);
          continue;
        }
        FillDatagram(want, id, got);
        if (std::memcmp(in, want, kDatagram) != 0) {
          rec_.udp_corrupt.fetch_add(1);
          continue;
        }
        if (!back[got]) {
          back[got] = 1;
          back_at[got] = Elapsed();
        }
      }
      if (!sending) return;
      if (stop_.load() && Elapsed() >= seconds_) return;
      SleepUntil(due, stop_);
      sent.push_back(Elapsed());
      std::string now = tunnel_.udp_addr();
      if (now != addr) {
        addr = now;
        conn.reset();
        if (!addr.empty()) {
          base::UDPConnResult u = base::DialUDP(addr);
          if (!u.err) conn = u.conn;
        }
      }
      if (conn) {
        FillDatagram(out, id, seq);
        (void)conn->Write(std::span(out, kDatagram));  // the benchmark counts what arrives
      }
    }
  }

  void TcpTicker() {
    for (int k = 1;; ++k) {
      const double due = std::chrono::duration<double>(kTcpEvery).count() * k;
      if (!SleepUntil(due, stop_) || due >= seconds_) return;
      base::MutexLock lock(jobs_mu_);
      jobs_.push_back(Elapsed());
      jobs_cv_.notify_one();
    }
  }

  void TcpWorker() {
    std::mt19937_64 rng(std::random_device{}());
    std::vector<uint8_t> out(kTcpMax), in(kTcpMax);
    for (;;) {
      double start;
      {
        base::MutexLock lock(jobs_mu_);
        jobs_cv_.wait(lock.Native(),
                      [&]() REQUIRES(jobs_mu_) { return stop_.load() || !jobs_.empty(); });
        if (jobs_.empty()) return;
        start = jobs_.front();
        jobs_.pop_front();
      }
      const size_t n = kTcpMin + rng() % (kTcpMax - kTcpMin + 1);
      for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
      }
      const bool ok = EchoCheck(std::span(out.data(), n), std::span(in.data(), n));
      const double end = Elapsed();
      base::MutexLock lock(rec_.mu);
      rec_.tcp.push_back({start, end, ok});
      if (ok) {
        for (Kill& k : rec_.kills) {
          if (start >= k.at && k.tcp_back < 0) k.tcp_back = end;
        }
      }
    }
  }

  bool EchoCheck(std::span<const uint8_t> out, std::span<uint8_t> in) {
    const std::string addr = tunnel_.echo_addr();
    if (addr.empty()) return false;
    base::DialOptions o;
    o.timeout = std::chrono::seconds(5);
    base::ConnResult c = base::DialTCP(addr, o);
    if (c.err) return false;
    // fails only when closed or without deadlines
    (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(10));
    const bool ok = !base::WriteAll(*c.conn, out).err && !base::ReadFull(*c.conn, in).err &&
                    std::memcmp(out.data(), in.data(), out.size()) == 0;
    (void)c.conn->Close();  // nothing to do if closing fails
    return ok;
  }

  // Moves data for kBulkSeconds in requests of kBulkRequest bytes on one connection.
  BulkRun Transfer(char kind) {
    BulkRun run;
    run.kind = kind;
    run.start = Elapsed();
    run.ok = true;
    base::DialOptions o;
    o.timeout = std::chrono::seconds(5);
    base::ConnResult c = base::DialTCP(tunnel_.bulk_addr(), o);
    if (c.err) {
      run.ok = false;
      run.end = Elapsed();
      return run;
    }
    std::vector<uint8_t> buf(bench::kBulkChunk, 'u');
    while (run.ok && Elapsed() - run.start < kBulkSeconds) {
      // fails only when closed or without deadlines
      (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(30));
      run.ok = !base::WriteAll(*c.conn, bench::BulkHeader(kind, kBulkRequest)).err;
      for (uint64_t left = kBulkRequest; run.ok && left > 0;) {
        const size_t n = std::min<uint64_t>(left, buf.size());
        if (kind == 'U') {
          run.ok = !base::WriteAll(*c.conn, std::span(buf.data(), n)).err;
          left -= n;
          run.bytes += run.ok ? n : 0;
        } else {
          base::IoResult r = c.conn->Read(std::span(buf.data(), n));
          run.ok = std::all_of(buf.begin(), buf.begin() + static_cast<long>(r.n),
                               [](uint8_t b) { return b == 'b'; }) &&
                   (!r.err || r.n == left);
          left -= r.n;
          run.bytes += r.n;
        }
      }
      if (run.ok && kind == 'U') {
        uint8_t ack = 0;
        run.ok = !base::ReadFull(*c.conn, std::span(&ack, 1)).err && ack == 'k';
      }
    }
    (void)c.conn->Close();  // nothing to do if closing fails
    run.end = Elapsed();
    return run;
  }

  void Bulk() {
    const pid_t pid = tunnel_.pid();
    for (int k = 1;; ++k) {
      const double at = kBulkEvery * k;
      if (at + kBulkSeconds + kAfterBulk > seconds_ || !SleepUntil(at, stop_)) return;
      const char kind = k % 2 == 1 ? 'U' : 'D';
      const long before = bench::ProcStatus(pid, "VmRSS");
      Log("bulk %d %s starts (rss %.1f MiB)", k, kind == 'U' ? "to the service" : "from it",
          Mib(before));
      BulkRun run = Transfer(kind);
      run.rss_before = before;
      run.rss_end = bench::ProcStatus(pid, "VmRSS");
      Log("bulk %d ends: %.0f MiB in %.1f s, %s (rss %.1f MiB)", k,
          static_cast<double>(run.bytes) / (1 << 20), run.end - run.start,
          run.ok ? "checked" : "FAILED", Mib(run.rss_end));
      if (!SleepUntil(run.end + kAfterBulk, stop_)) return;
      run.rss_after = bench::ProcStatus(pid, "VmRSS");
      Log("bulk %d: rss 60 s after %.1f MiB, before %.1f MiB", k, Mib(run.rss_after),
          Mib(run.rss_before));
      base::MutexLock lock(rec_.mu);
      rec_.bulk.push_back(run);
    }
  }

  void Killer() {
    for (int k = 1;; ++k) {
      const double at = kKillEvery * k + kKillOffset;
      if (at + 30 > seconds_ || !SleepUntil(at, stop_)) return;
      Log("relay killed");
      size_t index;
      {
        base::MutexLock lock(rec_.mu);
        rec_.kills.push_back({Elapsed()});
        index = rec_.kills.size() - 1;
      }
      tunnel_.StopRelay();
      if (std::string err = tunnel_.StartRelay(); !err.empty()) {
        Log("relay cannot start again: %s", err.c_str());
        return;
      }
      const bool back = tunnel_.WaitRegistered(std::chrono::seconds(60));
      const double registered = Elapsed();
      {
        base::MutexLock lock(rec_.mu);
        if (back) rec_.kills[index].registered = registered;
      }
      Log("relay started again; proxies %s %.1f s after the kill",
          back ? "registered" : "NOT registered", registered - rec_.kills[index].at);
    }
  }

  bench::Tunnel& tunnel_;
  const double seconds_;
  std::atomic<bool> stop_{false};
  Record rec_;
  base::Mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<double> jobs_ GUARDED_BY(jobs_mu_);  // TCP checks due, by the time they were due
};

// Whether the tunnel carries before `limit` passes: a datagram echoed through the UDP proxy and
// a connection of the TCP echo service that returns what it was sent. Each try is bounded; `why`
// says what did not work.
bool WaitCarrying(const bench::Tunnel& tunnel, Clock::duration limit, std::string& why) {
  const auto until = Clock::now() + limit;
  auto left = [&] { return until - Clock::now(); };
  uint8_t probe[kDatagram], in[2048];
  for (size_t i = 0; i < kDatagram; ++i) probe[i] = static_cast<uint8_t>('p' + i);
  bool udp = false;
  why = "no UDP echo came back";
  for (base::UDPConnPtr conn; !udp && left() > Clock::duration::zero();) {
    if (!conn) {
      base::UDPConnResult u = base::DialUDP(tunnel.udp_addr());
      if (u.err) {
        why = "udp: " + u.err.Text();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      conn = u.conn;
    }
    (void)conn->Write(std::span(probe, kDatagram));  // the read below checks what came back
    // fails only when closed or without deadlines
    (void)conn->SetReadDeadline(base::Now() + std::chrono::milliseconds(250));
    base::IoResult r = conn->Read(in);
    udp = !r.err && r.n == kDatagram && std::memcmp(in, probe, kDatagram) == 0;
    if (r.err && !base::IsTimeout(r.err))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!udp) return false;
  why = "no TCP echo check passed";
  std::vector<uint8_t> out(kTcpMin), back(kTcpMin);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13);
  while (left() > Clock::duration::zero()) {
    base::DialOptions o;
    o.timeout = std::min<base::Duration>(std::chrono::seconds(5),
                                         std::chrono::duration_cast<base::Duration>(left()));
    base::ConnResult c = base::DialTCP(tunnel.echo_addr(), o);
    if (!c.err) {
      (void)c.conn->SetDeadline(base::Now() + o.timeout);  // fails only when closed
      const bool ok =
          !base::WriteAll(*c.conn, out).err && !base::ReadFull(*c.conn, back).err && out == back;
      (void)c.conn->Close();  // nothing to do if closing fails
      if (ok) return true;
    } else {
      why = "tcp: " + c.err.Text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The summary of a finished run.
class Report {
 public:
  Report(Record& r, double seconds) : r_(r), seconds_(seconds) {
    // The first echo after each kill of a datagram sent after it.
    for (Kill& k : r_.kills) {
      for (int s = 0; s < kUdpSenders; ++s) {
        for (size_t q = 0; q < r_.udp_sent[s].size(); ++q) {
          if (r_.udp_sent[s][q] < k.at || !r_.udp_back[s][q]) continue;
          if (k.udp_back < 0 || r_.udp_back_at[s][q] < k.udp_back)
            k.udp_back = r_.udp_back_at[s][q];
          break;
        }
      }
    }
  }

  void Print() {
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("\n=== Soak summary: %.0f minutes, load average at the end %.2f %.2f %.2f ===\n",
                seconds_ / 60, load[0], load[1], load[2]);
    Memory();
    Bulks();
    Kills();
    bool checks_ok = Checks();
    Targets(checks_ok);
  }

 private:
  bool InKill(double start, double end) const {
    for (const Kill& k : r_.kills) {
      if (end >= k.at && start <= k.End()) return true;
    }
    return false;
  }

  bool DatagramInKill(double sent) const {
    for (const Kill& k : r_.kills) {
      if (sent >= k.at - 1 && sent <= k.End()) return true;
    }
    return false;
  }

  // The samples from `from` to `to` seconds.
  std::vector<Sample> Between(double from, double to) const {
    std::vector<Sample> out;
    for (const Sample& s : r_.samples) {
      if (s.t >= from - 0.5 && s.t <= to + 0.5) out.push_back(s);
    }
    return out;
  }

  // Whether a sample at `t` falls in a transfer or the 10 s after it: the memory it shows then
  // is the transfer's buffers at work, not what the process keeps.
  bool InTransfer(double t) const {
    for (const BulkRun& b : r_.bulk) {
      if (t >= b.start - 0.5 && t <= b.end + kSampleEvery) return true;
    }
    return false;
  }

  // The samples from `from` to `to` seconds outside transfers.
  std::vector<Sample> AtRest(double from, double to) const {
    std::vector<Sample> out;
    for (const Sample& s : Between(from, to)) {
      if (!InTransfer(s.t)) out.push_back(s);
    }
    return out;
  }

  std::optional<Sample> At(double t) const {
    std::optional<Sample> best;
    for (const Sample& s : r_.samples) {
      if (!best || std::abs(s.t - t) < std::abs(best->t - t)) best = s;
    }
    return best;
  }

  template <class F>
  static long Max(const std::vector<Sample>& v, F f) {
    long m = -1;
    for (const Sample& s : v) m = std::max(m, f(s));
    return m;
  }

  void Memory() {
    std::optional<Sample> settled = At(kSettle), last = At(seconds_);
    if (!settled || !last) return;
    std::vector<Sample> after = Between(kSettle, seconds_);
    const long peak = Max(after, [](const Sample& s) { return s.rss; });
    std::printf("\nResident memory of the client (MiB)\n");
    std::printf(
        "  at the start %.1f, after 5 minutes %.1f, at the end %.1f, peak after 5 minutes "
        "%.1f\n",
        Mib(r_.samples.front().rss), Mib(settled->rss), Mib(last->rss), Mib(peak));
    const long rest = Max(AtRest(kSettle, seconds_), [](const Sample& s) { return s.rss; });
    std::printf(
        "  growth after the first 5 minutes: %+.1f MiB at the end, %+.1f MiB at the peak, "
        "%+.1f MiB at the highest outside transfers\n",
        Mib(last->rss - settled->rss), Mib(peak - settled->rss), Mib(rest - settled->rss));
    auto range = [&](const char* what, auto f) {
      long lo = -1, hi = -1;
      for (const Sample& s : after) {
        const long v = f(s);
        lo = lo < 0 ? v : std::min(lo, v);
        hi = std::max(hi, v);
      }
      std::printf("  %s after 5 minutes: %ld to %ld\n", what, lo, hi);
    };
    range("threads", [](const Sample& s) { return s.threads; });
    range("descriptors", [](const Sample& s) { return s.fds; });
    if (r_.samples.size() >= 2) {
      const Sample &a = r_.samples.front(), &b = r_.samples.back();
      std::printf("  client CPU: %.1f s over %.0f s (%.1f%% of one core)\n", b.cpu - a.cpu,
                  b.t - a.t, 100 * (b.cpu - a.cpu) / (b.t - a.t));
    }
  }

  // Whether a restart falls between the memory before a transfer and 60 s after it.
  bool RestartIn(const BulkRun& b) const {
    for (const Kill& k : r_.kills) {
      if (k.at >= b.start - 1 && k.at <= b.end + kAfterBulk) return true;
    }
    return false;
  }

  void Bulks() {
    std::printf("\nBulk transfers (10 s each; RSS in MiB)\n");
    std::printf("  %-3s %-13s %8s %8s %8s %7s %8s %10s %8s  %s\n", "#", "direction", "start s",
                "MiB", "MiB/s", "result", "before", "at end", "60 s on", "change");
    int i = 0;
    for (const BulkRun& b : r_.bulk) {
      const double secs = b.end - b.start;
      std::printf("  %-3d %-13s %8.0f %8.0f %8.1f %7s %8.1f %10.1f %8.1f  %+.1f%s\n", ++i,
                  b.kind == 'U' ? "to service" : "from service", b.start,
                  static_cast<double>(b.bytes) / (1 << 20),
                  secs > 0 ? static_cast<double>(b.bytes) / (1 << 20) / secs : 0,
                  b.ok ? "checked" : "FAILED", Mib(b.rss_before), Mib(b.rss_end), Mib(b.rss_after),
                  Mib(b.rss_after - b.rss_before),
                  RestartIn(b) ? "  (relay restarted in between)" : "");
    }
  }

  void Kills() {
    std::printf("\nRelay restarts (seconds after the kill)\n");
    std::printf("  %8s %12s %10s %10s\n", "at s", "registered", "TCP back", "UDP back");
    for (const Kill& k : r_.kills) {
      auto after = [&](double t) {
        char b[32];
        if (t < 0) return std::string("never");
        std::snprintf(b, sizeof b, "%.1f", t - k.at);
        return std::string(b);
      };
      std::printf("  %8.0f %12s %10s %10s\n", k.at, after(k.registered).c_str(),
                  after(k.tcp_back).c_str(), after(k.udp_back).c_str());
    }
  }

  // Prints the checks; true when none failed outside a restart.
  bool Checks() {
    long tcp_ok = 0, tcp_in = 0, tcp_out = 0;
    for (const TcpCheck& c : r_.tcp) {
      if (c.ok) {
        ++tcp_ok;
      } else if (InKill(c.start, c.end)) {
        ++tcp_in;
      } else {
        ++tcp_out;
      }
    }
    long sent = 0, back = 0, lost_in = 0, lost_out = 0;
    std::vector<double> lost_at;  // send times of the datagrams lost outside a restart
    for (int s = 0; s < kUdpSenders; ++s) {
      for (size_t q = 0; q < r_.udp_sent[s].size(); ++q) {
        ++sent;
        if (r_.udp_back[s][q]) {
          ++back;
        } else if (DatagramInKill(r_.udp_sent[s][q])) {
          ++lost_in;
        } else {
          ++lost_out;
          lost_at.push_back(r_.udp_sent[s][q]);
        }
      }
    }
    std::vector<double> failed_at;  // start times of the TCP checks failed outside a restart
    for (const TcpCheck& c : r_.tcp) {
      if (!c.ok && !InKill(c.start, c.end)) failed_at.push_back(c.start);
    }
    long bulk_in = 0, bulk_out = 0;
    for (const BulkRun& b : r_.bulk) {
      if (b.ok) continue;
      (InKill(b.start, b.end) ? bulk_in : bulk_out)++;
    }
    const long corrupt = r_.udp_corrupt.load();
    std::printf("\nChecks\n");
    std::printf("  TCP connections: %ld of %zu passed; failed %ld inside restarts, %ld outside\n",
                tcp_ok, r_.tcp.size(), tcp_in, tcp_out);
    std::printf(
        "  UDP datagrams: %ld of %ld came back; lost %ld inside restarts, %ld outside; "
        "%ld corrupted\n",
        back, sent, lost_in, lost_out, corrupt);
    std::printf("  bulk transfers: %zu, failed %ld inside restarts, %ld outside\n", r_.bulk.size(),
                bulk_in, bulk_out);
    // Where the failures outside a restart were, to tell a stall from scattered losses.
    auto when = [](const char* what, std::vector<double> at) {
      if (at.empty()) return;
      std::sort(at.begin(), at.end());
      std::printf("  %s outside restarts, at s:", what);
      for (size_t i = 0; i < at.size() && i < 12; ++i) std::printf(" %.1f", at[i]);
      std::printf("%s\n", at.size() > 12 ? " ..." : "");
    };
    when("datagrams lost", lost_at);
    when("TCP checks failed", failed_at);
    return tcp_out == 0 && lost_out == 0 && corrupt == 0 && bulk_out == 0;
  }

  static void Target(const std::string& what, const std::string& value, bool met) {
    std::printf("  target: %-66s %-22s %s\n", what.c_str(), value.c_str(), met ? "met" : "NOT MET");
  }

  static std::string Fmt(const char* fmt, double v) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
  }

  void Targets(bool checks_ok) {
    std::printf("\nTargets\n");
    int clean = 0, clean_met = 0;
    double worst = -1e9;
    for (const BulkRun& b : r_.bulk) {
      if (RestartIn(b) || b.rss_after < 0 || b.rss_before < 0) continue;
      ++clean;
      const double d = Mib(b.rss_after - b.rss_before);
      worst = std::max(worst, d);
      clean_met += d <= 4;
    }
    Target("60 s after each transfer, RSS within 4 MiB of before (" + std::to_string(clean) +
               " without a restart)",
           (clean > 0 ? Fmt("worst %+.1f MiB", worst) : std::string("-")) + ", " +
               std::to_string(clean_met) + "/" + std::to_string(clean),
           clean > 0 && clean_met == clean);
    std::optional<Sample> settled = At(kSettle);
    if (seconds_ >= kSettle + 600 && settled) {
      const long last =
          Max(AtRest(seconds_ - 600, seconds_), [](const Sample& s) { return s.rss; });
      Target("last 10 minutes (outside transfers) within 4 MiB of the level after 5 minutes",
             Fmt("%+.1f MiB", Mib(last - settled->rss)), Mib(last - settled->rss) <= 4);
    } else {
      Target("last 10 minutes (outside transfers) within 4 MiB of the level after 5 minutes",
             "- (run too short)", false);
    }
    Target("no check fails outside a relay restart", checks_ok ? "none" : "some", checks_ok);
    // Flat: the last 10 minutes hold no more than the 10 minutes after the first 5, and a little.
    std::vector<Sample> early = Between(kSettle, kSettle + 600),
                        late = Between(seconds_ - 600, seconds_);
    auto flat = [&](const char* what, long slack, auto f) {
      const long e = Max(early, f), l = Max(late, f);
      Target(std::string(what) + " flat (last 10 min max <= max of minutes 5-15 + " +
                 std::to_string(slack) + ")",
             std::to_string(e) + " -> " + std::to_string(l), e >= 0 && l <= e + slack);
    };
    flat("threads", 4, [](const Sample& s) { return s.threads; });
    flat("descriptors", 8, [](const Sample& s) { return s.fds; });
  }

  Record& r_;
  const double seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--minutes=", 10) == 0) minutes = std::atof(argv[i] + 10);
  }
  if (minutes < 1) {
    std::fprintf(stderr, "soak: --minutes must be at least 1\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  bench::RaiseFileLimit();
  bench::LocalServices services;
  if (!services.ok()) {
    std::fprintf(stderr, "soak: cannot listen on loopback\n");
    return 1;
  }
  bench::Tunnel tunnel({.name = "tunnel mux tls", .mux = true, .tls = true, .capture_limit = 0},
                       services, bench::ClientBin());
  if (std::string err = tunnel.Start(); !err.empty()) {
    std::fprintf(stderr, "soak: tunnel not started: %s\n", err.c_str());
    return 1;
  }
  if (std::string why; !WaitCarrying(tunnel, std::chrono::seconds(30), why)) {
    std::fprintf(stderr, "soak: the tunnel does not carry after 30 s (%s); client log:\n%s\n",
                 why.c_str(), tunnel.LogTail().c_str());
    return 1;
  }
  const double carrying = Elapsed();
  g_start = Clock::now();
  double load[3] = {};
  getloadavg(load, 3);
  std::printf(
      "Soak of one tunnel (mux, TLS, pool 1) for %.0f minutes on %ld cores, load average "
      "%.2f %.2f %.2f at start\nclient: %s (pid %d), carrying %.1f s after the benchmark's "
      "start; the clock starts there\n",
      minutes, sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], bench::ClientBin().c_str(),
      static_cast<int>(tunnel.pid()), carrying);
  std::fflush(stdout);
  Soak soak(tunnel, minutes * 60);
  soak.Run();
  Report(soak.record(), minutes * 60).Print();
  return 0;
}
