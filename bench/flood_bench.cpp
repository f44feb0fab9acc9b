// A flood of the public side, as scanners and griefers send one at a game server's port: one
// tunnel (TLS and the multiplexer, as the launcher sets it up) from the tunnel client, a process
// of its own, to the relay test peer in this process, whose echo proxy leads to an echo service
// on one thread of this process (so that the flood costs this process few threads).
//  1. A legitimate connection is opened and echoes 64 bytes every 100 ms throughout; another
//     probe opens a new connection every second, echoes 64 bytes and closes it.
//  2. --conns public connections (3,000) are opened at once and held idle for --hold seconds
//     (10), then each sends 1 KiB and reads its echo (20 s at most); then all are closed.
//  3. It waits (30 s at most) until the client's threads and descriptors are back within 10 % of
//     their level before the flood, and tries a new connection's echo.
// Every 0.5 s it samples the client's threads, descriptors, resident memory and address space,
// printing one line a second. At the end: the peaks, the legitimate echoes' worst round trip,
// how many of the flood's connections echoed, the client's refusals and "fatal" lines in its log,
// whether it is alive, and the targets, met or not.
//
// --proxies=N instead starts a client whose configuration holds N tcp proxies beside the three and
// reports whether each started, then a legitimate echo through the last one.
//
// --as-limit=GiB runs the client under that limit of its address space (prlimit --as).
//
// Usage: bench_flood_bench [--conns=N] [--hold=S] [--as-limit=GiB] [--proxies=N]
// QEVC_RUN_BIN overrides the client program (for a run of an earlier build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bench/tunnel_process.h"

namespace {

using namespace qev;
using Clock = std::chrono::steady_clock;

constexpr size_t kFloodEcho = 1024;
constexpr size_t kProbe = 64;
constexpr auto kProbeEvery = std::chrono::milliseconds(100);
constexpr auto kProbeLimit = std::chrono::seconds(1);  // the target for a legitimate echo
constexpr auto kSampleEvery = std::chrono::milliseconds(500);
constexpr double kBackWithin = 30;  // seconds after the flood closes
constexpr double kBackShare = 1.10;

Clock::time_point g_start = Clock::now();
double Elapsed() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

std::mutex g_print_mu;
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  std::lock_guard lock(g_print_mu);
  std::printf("[%6.1f s] ", Elapsed());
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

bool ParseAddr(const std::string& addr, sockaddr_in& sa) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  return inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) == 1;
}

// An echo service on one thread: every connection's bytes are written back as they come.
class EpollEcho {
 public:
  EpollEcho() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_, 4096) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd_like();
    Watch(listen_, EPOLLIN);
    Watch(wake_[0], EPOLLIN);
    thread_ = std::thread([this] { Run(); });
  }
  ~EpollEcho() {
    if (!thread_.joinable()) return;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (auto& [fd, pending] : conns_) close(fd);
    close(listen_);
    close(ep_);
    close(wake_[0]);
    close(wake_[1]);
  }
  EpollEcho(const EpollEcho&) = delete;
  EpollEcho& operator=(const EpollEcho&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::array<int, 2> eventfd_like() {
    std::array<int, 2> p{-1, -1};
    (void)!pipe2(p.data(), O_CLOEXEC | O_NONBLOCK);
    return p;
  }
  void Watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Drop(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);
  }
  // Writes what `fd` still owes; false when the connection is to be dropped.
  bool Flush(int fd, std::string& pending) {
    while (!pending.empty()) {
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      pending.erase(0, static_cast<size_t>(n));
    }
    return true;
  }
  void Run() {
    std::vector<epoll_event> events(256);
    char buf[16384];
    for (;;) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_[0]) return;
        if (fd == listen_) {
          for (int c;
               (c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            conns_[c];
            Watch(c, EPOLLIN | EPOLLOUT | EPOLLET);
          }
          continue;
        }
        std::string& pending = conns_[fd];
        bool keep = Flush(fd, pending);
        while (keep && pending.empty()) {
          ssize_t r = recv(fd, buf, sizeof buf, 0);
          if (r == 0 || (r < 0 && errno != EAGAIN)) keep = false;
          if (r <= 0) break;
          pending.assign(buf, static_cast<size_t>(r));
          keep = Flush(fd, pending);
        }
        if (!keep) Drop(fd);
      }
    }
  }

  int listen_ = -1, ep_ = -1, port_ = 0;
  std::array<int, 2> wake_{-1, -1};
  std::unordered_map<int, std::string> conns_;  // what each connection still owes
  std::thread thread_;
};

// Connects to `addr` and returns the socket (blocking, with `limit` on each read and write), or
// -1.
int Dial(const std::string& addr, std::chrono::milliseconds limit) {
  sockaddr_in sa{};
  if (!ParseAddr(addr, sa)) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `n` bytes on `fd` and reads them back; the round trip in seconds, or -1 when it failed.
double EchoOnce(int fd, size_t n) {
  std::string out(n, 'x'), in(n, '\0');
  const auto t0 = Clock::now();
  if (send(fd, out.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return -1;
  for (size_t got = 0; got < n;) {
    ssize_t r = recv(fd, in.data() + got, n - got, 0);
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  if (in != out) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// How many times `what` is in `log`.
long CountOf(const std::string& log, const std::string& what) {
  long n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The first line of `log` that holds `what`, or empty.
std::string FirstLine(const std::string& log, const std::string& what) {
  const size_t at = log.find(what);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

struct Sample {
  double t = 0;
  long threads = -1, fds = -1, rss = -1, hwm = -1, vsize = -1;  // memory in KiB
};

// What the legitimate connections saw.
struct Probes {
  std::mutex mu;
  double held_worst = 0;  // the held connection's worst round trip
  long held_echoes = 0, held_late = 0, held_failed = 0;
  long fresh_tried = 0, fresh_ok = 0;
  double fresh_worst = 0;  // of the new connections that echoed
};

class Flood {
 public:
  Flood(bench::Tunnel& tunnel, std::string addr, int conns, double hold)
      : tunnel_(tunnel), addr_(std::move(addr)), conns_(conns), hold_(hold) {}

  // The whole run; whether every target was met.
  bool Run() {
    std::thread sampler([this] { Sampler(); });
    std::thread held([this] { HeldProbe(); });
    std::thread fresh([this] { FreshProbe(); });
    Sleep(3);
    const Sample base = Last();
    Log("before: threads %ld, descriptors %ld, rss %.1f MiB", base.threads, base.fds,
        Mib(base.rss));

    FloodOnce();

    const double closed_at = Elapsed();
    double back_after = -1;
    while (Elapsed() - closed_at < kBackWithin) {
      const Sample s = Last();
      if (s.t > closed_at && s.threads <= Within(base.threads) && s.fds <= Within(base.fds)) {
        back_after = s.t - closed_at;
        break;
      }
      Sleep(0.25);
    }
    const Sample after = Last();
    Log("after: threads %ld, descriptors %ld, rss %.1f MiB (back %s)", after.threads, after.fds,
        Mib(after.rss),
        back_after < 0 ? "not within 30 s" : (Num(back_after) + " s after the close").c_str());
    int fd = Dial(addr_, std::chrono::milliseconds(5000));
    const double fresh_after = fd < 0 ? -1 : EchoOnce(fd, kProbe);
    if (fd >= 0) close(fd);

    stop_.store(true);
    sampler.join();
    held.join();
    fresh.join();
    return Report(base, back_after, fresh_after);
  }

 private:
  static double Mib(long kib) { return static_cast<double>(kib) / 1024; }
  static long Within(long level) {
    return static_cast<long>(static_cast<double>(level) * kBackShare + 0.999);
  }
  void Sleep(double seconds) {
    const double until = Elapsed() + seconds;
    while (!stop_.load() && Elapsed() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Sample Last() {
    std::lock_guard lock(mu_);
    return samples_.empty() ? Sample{} : samples_.back();
  }

  void Sampler() {
    const pid_t pid = tunnel_.pid();
    for (int k = 0; !stop_.load(); ++k) {
      Sample s;
      s.t = Elapsed();
      s.threads = bench::ProcStatus(pid, "Threads");
      s.fds = bench::ProcFdCount(pid);
      s.rss = bench::ProcStatus(pid, "VmRSS");
      s.hwm = bench::ProcStatus(pid, "VmHWM");
      s.vsize = bench::ProcStatus(pid, "VmSize");
      {
        std::lock_guard lock(mu_);
        samples_.push_back(s);
        peak_threads_ = std::max(peak_threads_, s.threads);
        peak_fds_ = std::max(peak_fds_, s.fds);
        peak_hwm_ = std::max(peak_hwm_, s.hwm);
        peak_vsize_ = std::max(peak_vsize_, s.vsize);
      }
      if (k % 2 == 0) {
        Log("client: threads %5ld  descriptors %5ld  rss %7.1f MiB  address space %8.1f MiB",
            s.threads, s.fds, Mib(s.rss), Mib(s.vsize));
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
  }

  // One connection opened before the flood, echoing throughout (opened again if it breaks).
  void HeldProbe() {
    int fd = -1;
    while (!stop_.load()) {
      if (fd < 0) fd = Dial(addr_, std::chrono::milliseconds(5000));
      const double rtt = fd < 0 ? -1 : EchoOnce(fd, kProbe);
      {
        std::lock_guard lock(probes_.mu);
        if (rtt < 0) {
          ++probes_.held_failed;
        } else {
          ++probes_.held_echoes;
          probes_.held_worst = std::max(probes_.held_worst, rtt);
          if (rtt > std::chrono::duration<double>(kProbeLimit).count()) ++probes_.held_late;
        }
      }
      if (rtt < 0 && fd >= 0) {
        Log("the held connection broke");
        close(fd);
        fd = -1;
      }
      std::this_thread::sleep_for(kProbeEvery);
    }
    if (fd >= 0) close(fd);
  }

  // A new connection every second; one that waits for a work connection the relay gives up on
  // in 10 s.
  void FreshProbe() {
    while (!stop_.load()) {
      const auto next = Clock::now() + std::chrono::seconds(1);
      int fd = Dial(addr_, std::chrono::milliseconds(15000));
      const double rtt = fd < 0 ? -1 : EchoOnce(fd, kProbe);
      if (fd >= 0) close(fd);
      {
        std::lock_guard lock(probes_.mu);
        ++probes_.fresh_tried;
        if (rtt >= 0) {
          ++probes_.fresh_ok;
          probes_.fresh_worst = std::max(probes_.fresh_worst, rtt);
        }
      }
      while (!stop_.load() && Clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // Opens the flood's connections at once, holds them, echoes 1 KiB on each and closes them.
  void FloodOnce() {
    sockaddr_in sa{};
    ParseAddr(addr_, sa);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
      int fd = -1;
      size_t got = 0;
      bool open = false, done = false;
    };
    std::vector<Conn> conns(static_cast<size_t>(conns_));
    int opened = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        close(fd);
        continue;
      }
      conns[i].fd = fd;
      conns[i].open = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ++opened;
    }
    Log("flood: %d of %d connections opened; holding them %.0f s", opened, conns_, hold_);
    std::vector<epoll_event> events(1024);
    char buf[4096];
    int closed_by_peer = 0;
    // Reads what came; a connection closed by the other side is counted and closed.
    auto pump = [&](double seconds) {
      const double until = Elapsed() + seconds;
      while (Elapsed() < until) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < n; ++e) {
          Conn& c = conns[events[e].data.u64];
          if (!c.open) continue;
          ssize_t r;
          while ((r = recv(c.fd, buf, sizeof buf, 0)) > 0) c.got += static_cast<size_t>(r);
          if (c.got >= kFloodEcho) c.done = true;
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.open = false;
            ++closed_by_peer;
          }
        }
      }
    };
    pump(hold_);
    Log("flood: %d connections closed by the other side while held", closed_by_peer);
    const std::string kib(kFloodEcho, 'f');
    int sent = 0;
    for (Conn& c : conns) {
      if (c.open && send(c.fd, kib.data(), kib.size(), MSG_NOSIGNAL) > 0) ++sent;
    }
    const double echo_start = Elapsed();
    int echoed = 0;
    while (Elapsed() - echo_start < 20) {
      pump(0.5);
      echoed = static_cast<int>(
          std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return c.done; }));
      const int waiting = static_cast<int>(std::count_if(
          conns.begin(), conns.end(), [](const Conn& c) { return c.open && !c.done; }));
      if (waiting == 0) break;
    }
    echoed_ = echoed;
    Log("flood: 1 KiB sent on %d, echoed on %d (%.1f s); closing all", sent, echoed,
        Elapsed() - echo_start);
    for (Conn& c : conns) {
      if (c.open) close(c.fd);
    }
    close(ep);
  }

  bool Report(const Sample& base, double back_after, double fresh_after) {
    const std::string log = tunnel_.Log();
    auto count = [&](const std::string& what) { return CountOf(log, what); };
    const bool alive = tunnel_.ClientAlive();
    const long fatal = count("fatal");
    std::printf("\nFlood of %d public connections, held %.0f s, then 1 KiB echoed on each\n",
                conns_, hold_);
    std::printf("  client before: threads %ld, descriptors %ld, rss %.1f MiB\n", base.threads,
                base.fds, Mib(base.rss));
    std::printf(
        "  client peaks:  threads %ld, descriptors %ld, rss %.1f MiB, address space %.1f "
        "MiB\n",
        peak_threads_, peak_fds_, Mib(peak_hwm_), Mib(peak_vsize_));
    std::printf("  flood echoed:  %d of %d\n", echoed_, conns_);
    std::printf("  held connection: %ld echoes, worst %.0f ms, %ld over 1 s, %ld failed\n",
                probes_.held_echoes, probes_.held_worst * 1000, probes_.held_late,
                probes_.held_failed);
    std::printf("  new connections: %ld of %ld echoed (worst %.0f ms); after the flood: %s\n",
                probes_.fresh_ok, probes_.fresh_tried, probes_.fresh_worst * 1000,
                fresh_after < 0 ? "failed" : (Num(fresh_after * 1000) + " ms").c_str());
    std::printf("  client log: %ld \"refused a work connection\", %ld \"fatal\" %s\n",
                count("refused a work connection"), fatal, FirstLine(log, "fatal").c_str());
    bool met = true;
    auto target = [&](const char* what, bool ok) {
      std::printf("  target %-58s %s\n", what, ok ? "met" : "NOT MET");
      met = met && ok;
    };
    std::printf("\n");
    target("held connection's echo within 1 s throughout",
           probes_.held_late == 0 && probes_.held_failed == 0);
    target("threads and descriptors within 10 % within 30 s", back_after >= 0);
    target("a new connection echoes after the flood", fresh_after >= 0);
    target("client alive, no \"fatal\" line", alive && fatal == 0);
    return met;
  }

  bench::Tunnel& tunnel_;
  const std::string addr_;
  const int conns_;
  const double hold_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Sample> samples_;
  long peak_threads_ = 0, peak_fds_ = 0, peak_hwm_ = 0, peak_vsize_ = 0;
  int echoed_ = 0;
  Probes probes_;
};

// Whether every one of the tunnel's `proxies` extra proxies logged its start, and an echo through
// the last one answers.
bool ReportProxies(bench::Tunnel& tunnel, int proxies, const std::string& last_addr) {
  // A proxy's public address comes before its client logs the start: the lines may lag.
  std::string log = tunnel.Log();
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       CountOf(log, "start proxy success") < proxies + 3 && Clock::now() < until;
       log = tunnel.Log()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long started = CountOf(log, "start proxy success");
  const long fatal = CountOf(log, "fatal");
  int fd = Dial(last_addr, std::chrono::milliseconds(5000));
  const double rtt = fd < 0 ? -1 : EchoOnce(fd, kProbe);
  if (fd >= 0) close(fd);
  const pid_t pid = tunnel.pid();
  std::printf("\n%d tcp proxies beside 3: %ld logged \"start proxy success\"; echo through p%d: ",
              proxies, started, proxies);
  if (rtt < 0) {
    std::printf("failed\n");
  } else {
    std::printf("%.1f ms\n", rtt * 1000);
  }
  std::printf("  client: threads %ld, rss %.1f MiB, address space %.1f MiB\n",
              bench::ProcStatus(pid, "Threads"),
              static_cast<double>(bench::ProcStatus(pid, "VmRSS")) / 1024,
              static_cast<double>(bench::ProcStatus(pid, "VmSize")) / 1024);
  if (fatal > 0) std::printf("  %s\n", FirstLine(log, "fatal").c_str());
  const bool alive = tunnel.ClientAlive();
  const bool met = started == proxies + 3 && rtt >= 0 && alive && fatal == 0;
  std::printf("  target every proxy started, client alive, no \"fatal\" line: %s\n",
              met ? "met" : "NOT MET");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 3000, proxies = 0;
  double hold = 10, as_gib = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--conns=", 8) == 0) conns = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--hold=", 7) == 0) hold = std::atof(argv[i] + 7);
    if (std::strncmp(argv[i], "--as-limit=", 11) == 0) as_gib = std::atof(argv[i] + 11);
    if (std::strncmp(argv[i], "--proxies=", 10) == 0) proxies = std::atoi(argv[i] + 10);
  }
  signal(SIGPIPE, SIG_IGN);
  bench::RaiseFileLimit();

  bench::LocalServices services;
  EpollEcho echo;
  if (!services.ok() || !echo.ok()) {
    std::fprintf(stderr, "flood bench: cannot listen on loopback\n");
    return 1;
  }
  bench::TunnelSettings s{.name = "tunnel mux tls", .mux = true, .tls = true, .capture_limit = 0};
  s.echo_addr = echo.addr();
  s.extra_proxies = proxies;
  if (as_gib > 0) {
    s.launch_prefix = {
        "prlimit", "--as=" + std::to_string(static_cast<long long>(as_gib * (1ll << 30))), "--"};
  }
  const std::string bin = bench::ClientBin();
  std::printf(
      "client %s%s\n", bin.c_str(),
      as_gib > 0 ? (" under an address-space limit of " + Num(as_gib) + " GiB").c_str() : "");
  bench::Tunnel tunnel(s, services, bin);
  g_start = Clock::now();
  if (std::string err = tunnel.Start(); !err.empty()) {
    std::printf("the tunnel did not start (%.1f s): %s\n", Elapsed(), err.c_str());
    if (!tunnel.ClientAlive()) std::printf("the client ended (status %d)\n", tunnel.exit_status());
    if (std::string fatal = FirstLine(tunnel.Log(), "fatal"); !fatal.empty()) {
      std::printf("%s\n", fatal.c_str());
    }
    return 1;
  }
  Log("tunnel up");
  if (proxies > 0) {
    return ReportProxies(tunnel, proxies, tunnel.PublicAddr("p" + std::to_string(proxies))) ? 0 : 1;
  }
  Flood flood(tunnel, tunnel.echo_addr(), conns, hold);
  return flood.Run() ? 0 : 1;
}
