// wan_traffic: the game traffic and the probes of the WAN benchmark (scripts/bench-wan.sh), on
// plain POSIX sockets so that the instrument does not change with the code it measures.
//
//   wan_traffic serve --udp PORT --tcp PORT [--bulk PORT] [--text PORT]
//       The local services: every UDP datagram back to its sender, every TCP byte back on its
//       connection; on `bulk` and `text` each connection receives a pattern until it closes:
//       bytes that do not compress, or lines of text that compress several times over (0.0.0.0,
//       until killed).
//   wan_traffic game --to HOST:PORT [--players 16] [--rate 60] [--size 200] [--seconds 10]
//                    [--window S]
//       Players, each on a UDP socket of its own, send datagrams of `size` bytes at `rate` per
//       second (the players spread over the period) for `seconds`, and take the echo; datagrams not
//       back within 2 s of the last send count as lost. Prints one line of round trips:
//       "sent=N received=N lost_pct=X median_ms=X p99_ms=X max_ms=X"; with `window`, first one
//       line of the same figures for each span of S seconds of sending: "window=I sent=N ...".
//   wan_traffic fetch --from HOST:PORT --pattern bulk|text --seconds S [--window S]
//       Reads a pattern source for `seconds` and checks every byte. Prints "window=I mbit=X" for
//       each span, then "bytes=N mbit=X intact=0|1 ended=0|1" (ended: the connection ended or
//       failed before the time was up).
//   wan_traffic flood --to HOST:PORT --mbit X --seconds S [--size 1200] [--window S]
//       One UDP socket sends datagrams at X Mbit/s to an echo and counts what comes back. Prints
//       "window=I mbit=X" (echoed, by time of arrival) for each span, then "sent_mbit=X
//       echoed_mbit=X".
//   wan_traffic probe --tcp HOST:PORT --udp HOST:PORT [--within 120]
//       Every 100 ms a new TCP connection (8 bytes there and back, 2 s at most) and a datagram
//       from a new socket (1 s at most), until one of each has worked. Prints the CLOCK_MONOTONIC
//       times of the first success of each, "tcp_ok=S udp_ok=S", or "timeout" after `within` s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "wan_traffic: %s\n", why.c_str());
  std::exit(2);
}

// "HOST:PORT" with a dotted IPv4 host.
sockaddr_in ParseAddr(const std::string& s) {
  size_t colon = s.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1)
    Die("not an IPv4 HOST:PORT: " + s);
  int port = std::atoi(s.c_str() + colon + 1);
  if (port <= 0 || port > 65535) Die("bad port in " + s);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int Bound(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    Die("bind port " + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int Serve(int udp_port, int tcp_port) {
  int udp = Bound(SOCK_DGRAM, udp_port);
  int tcp = Bound(SOCK_STREAM, tcp_port);
  if (listen(tcp, 128) != 0) Die(std::string("listen: ") + std::strerror(errno));
  std::thread([udp] {
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();
  std::printf("serving udp %d tcp %d\n", udp_port, tcp_port);
  std::fflush(stdout);
  for (;;) {
    int c = accept(tcp, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      char buf[16384];
      for (;;) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        WriteAll(c, buf, static_cast<size_t>(n));
      }
      close(c);
    }).detach();
  }
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The pattern sources repeat a table whose length is prime, so that a lost, repeated or
// misplaced piece of any usual size shows.
constexpr size_t kPatternPeriod = 65521;

const std::vector<char>& PatternTable(const std::string& kind) {
  static const std::vector<char> bulk = [] {
    std::vector<char> t(kPatternPeriod);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : t) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    return t;
  }();
  static const std::vector<char> text = [] {
    std::vector<char> t;
    for (int line = 0; t.size() < kPatternPeriod; ++line) {
      char buf[96];
      int n = std::snprintf(buf, sizeof buf,
                            "%08d the quick brown fox jumps over the lazy dog; "
                            "player state ok\n",
                            line % 1000);
      t.insert(t.end(), buf, buf + n);
    }
    t.resize(kPatternPeriod);
    return t;
  }();
  if (kind == "bulk") return bulk;
  if (kind == "text") return text;
  Die("no pattern " + kind + " (bulk or text)");
}

// Sends the pattern from its start until the peer goes.
void SendPattern(int fd, const std::vector<char>& table) {
  // Twice the table in one buffer: any piece of the stream is one run of it.
  std::vector<char> twice(table);
  twice.insert(twice.end(), table.begin(), table.end());
  for (size_t at = 0;;) {
    ssize_t w = send(fd, twice.data() + at, kPatternPeriod, MSG_NOSIGNAL);
    if (w <= 0) return;
    at = (at + static_cast<size_t>(w)) % kPatternPeriod;
  }
}

void ServePattern(int port, const std::string& kind) {
  const std::vector<char>& table = PatternTable(kind);
  int l = Bound(SOCK_STREAM, port);
  if (listen(l, 128) != 0) Die(std::string("listen: ") + std::strerror(errno));
  std::thread([l, &table] {
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, &table] {
        SendPattern(c, table);
        close(c);
      }).detach();
    }
  }).detach();
}

// Byte counts of the spans of `window_s` seconds of a run of `total_s`, as "window=I mbit=X"
// lines; the last span may be shorter.
void PrintWindows(const std::vector<uint64_t>& bytes, double window_s, double total_s) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    double span = std::min(window_s, total_s - window_s * static_cast<double>(i));
    std::printf("window=%zu mbit=%.2f\n", i, static_cast<double>(bytes[i]) * 8 / span / 1e6);
  }
}

int Fetch(const sockaddr_in& from, const std::string& kind, double seconds, double window_s) {
  const std::vector<char>& table = PatternTable(kind);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
    Die(std::string("connect: ") + std::strerror(errno));
  const int64_t start = NowNs(), end = start + static_cast<int64_t>(seconds * 1e9);
  std::vector<uint64_t> windows(static_cast<size_t>(std::ceil(seconds / window_s)));
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  bool intact = true, ended = false;
  for (int64_t now = start; now < end; now = NowNs()) {
    pollfd p{fd, POLLIN, 0};
    int left_ms = static_cast<int>((end - now) / 1'000'000) + 1;
    if (poll(&p, 1, left_ms) != 1) continue;
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) {
      ended = true;
      break;
    }
    for (ssize_t i = 0; i < r && intact;) {
      size_t at = (total + static_cast<uint64_t>(i)) % kPatternPeriod;
      size_t run = std::min(static_cast<size_t>(r - i), kPatternPeriod - at);
      intact = std::memcmp(buf.data() + i, table.data() + at, run) == 0;
      i += static_cast<ssize_t>(run);
    }
    total += static_cast<uint64_t>(r);
    size_t w = static_cast<size_t>(static_cast<double>(NowNs() - start) / 1e9 / window_s);
    windows[std::min(w, windows.size() - 1)] += static_cast<uint64_t>(r);
  }
  close(fd);
  PrintWindows(windows, window_s, seconds);
  std::printf("bytes=%llu mbit=%.2f intact=%d ended=%d\n", static_cast<unsigned long long>(total),
              static_cast<double>(total) * 8 / seconds / 1e6, intact ? 1 : 0, ended ? 1 : 0);
  return 0;
}

int Flood(const sockaddr_in& to, double mbit, double seconds, int size, double window_s) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    Die(std::string("connect: ") + std::strerror(errno));
  const int64_t start = NowNs(), end = start + static_cast<int64_t>(seconds * 1e9);
  const double per_ms = mbit * 1e6 / 8 / 1000 / size;  // datagrams a millisecond
  std::vector<uint64_t> windows(static_cast<size_t>(std::ceil((seconds + 1) / window_s)));
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    std::vector<char> buf(static_cast<size_t>(size), 'f');
    double due = 0;
    for (int64_t tick = 0; start + tick * 1'000'000 < end; ++tick) {
      SleepUntilNs(start + tick * 1'000'000);
      for (due += per_ms; due >= 1; due -= 1)
        if (send(fd, buf.data(), buf.size(), 0) > 0) sent += static_cast<uint64_t>(size);
    }
  });
  std::vector<char> buf(65536);
  // Echoes still on their way come back within a second of the last send.
  for (int64_t now = NowNs(); now < end + 1'000'000'000; now = NowNs()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    for (;;) {
      ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0 && errno == ECONNREFUSED) continue;  // the public port is not there (yet)
      if (r <= 0) break;
      size_t w = static_cast<size_t>(static_cast<double>(NowNs() - start) / 1e9 / window_s);
      windows[std::min(w, windows.size() - 1)] += static_cast<uint64_t>(r);
    }
  }
  sender.join();
  windows.resize(static_cast<size_t>(std::ceil(seconds / window_s)));  // the spans of sending
  PrintWindows(windows, window_s, seconds);
  uint64_t echoed = 0;
  for (uint64_t b : windows) echoed += b;
  std::printf("sent_mbit=%.2f echoed_mbit=%.2f\n", static_cast<double>(sent) * 8 / seconds / 1e6,
              static_cast<double>(echoed) * 8 / seconds / 1e6);
  close(fd);
  return 0;
}

// What a game datagram carries ahead of its padding.
struct Stamp {
  uint32_t player;
  uint32_t seq;
  int64_t sent_ns;
};

// "sent=N received=N lost_pct=X median_ms=X p99_ms=X max_ms=X" of round trips `rtts` (sorted
// here) of `sent` datagrams, after `head`.
void PrintRoundTrips(const char* head, int64_t sent, std::vector<double>& rtts) {
  const double received = static_cast<double>(rtts.size());
  const double lost = sent > 0 ? 100.0 * (1.0 - received / static_cast<double>(sent)) : 100;
  double median = Percentile(rtts, 0.5), p99 = Percentile(rtts, 0.99);
  double max = rtts.empty() ? -1 : rtts.back();
  std::printf("%ssent=%lld received=%zu lost_pct=%.2f median_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
              head, static_cast<long long>(sent), rtts.size(), lost, median, p99, max);
}

int Game(const sockaddr_in& to, int players, int rate, int size, double seconds, double window_s) {
  size = std::max<int>(size, sizeof(Stamp));
  const int64_t period = 1'000'000'000 / rate;
  const int64_t total = static_cast<int64_t>(seconds * 1e9);
  std::vector<int> fds(static_cast<size_t>(players));
  int ep = epoll_create1(0);
  for (int p = 0; p < players; ++p) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      Die(std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(p);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds[static_cast<size_t>(p)] = fd;
  }
  const int64_t per_player = total / period + 1;
  // Each datagram's round trip in ms, by player and sequence number; -1 while none came back.
  std::vector<std::vector<double>> rtt_of(static_cast<size_t>(players),
                                          std::vector<double>(static_cast<size_t>(per_player), -1));
  std::vector<double> rtts;
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> last_send_ns{0};
  std::atomic<bool> sending{true};

  std::thread sender([&] {
    std::vector<char> buf(static_cast<size_t>(size), 'g');
    const int64_t start = NowNs();
    for (int64_t tick = 0; tick < per_player; ++tick) {
      for (int p = 0; p < players; ++p) {
        SleepUntilNs(start + tick * period + period * p / players);
        Stamp s{static_cast<uint32_t>(p), static_cast<uint32_t>(tick), NowNs()};
        std::memcpy(buf.data(), &s, sizeof s);
        // A refused or dropped send is a lost datagram: it is counted as sent.
        send(fds[static_cast<size_t>(p)], buf.data(), buf.size(), 0);
        sent.fetch_add(1);
      }
    }
    last_send_ns.store(NowNs());
    sending.store(false);
  });

  // QEV_WAN_TRACE names a file for each datagram's round trip: "player seq ms" a line, each run
  // headed by its port.
  const char* trace_path = std::getenv("QEV_WAN_TRACE");
  FILE* trace = trace_path ? std::fopen(trace_path, "a") : nullptr;
  if (trace) std::fprintf(trace, "# to port %u\n", ntohs(to.sin_port));
  char buf[65536];
  epoll_event evs[64];
  for (;;) {
    if (!sending.load() && NowNs() > last_send_ns.load() + 2'000'000'000) break;
    int n = epoll_wait(ep, evs, 64, 50);
    for (int i = 0; i < n; ++i) {
      int fd = fds[evs[i].data.u32];
      for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;
        if (r < 0) break;
        if (r < static_cast<ssize_t>(sizeof(Stamp))) continue;
        Stamp s;
        std::memcpy(&s, buf, sizeof s);
        if (s.player != evs[i].data.u32 || s.seq >= rtt_of[s.player].size() ||
            rtt_of[s.player][s.seq] >= 0)
          continue;
        rtts.push_back(static_cast<double>(NowNs() - s.sent_ns) / 1e6);
        rtt_of[s.player][s.seq] = rtts.back();
        if (trace) std::fprintf(trace, "%u %u %.1f\n", s.player, s.seq, rtts.back());
      }
    }
  }
  sender.join();
  if (trace) std::fclose(trace);
  if (window_s > 0) {
    // By the time each datagram was due to be sent.
    std::vector<std::vector<double>> in(static_cast<size_t>(std::ceil(seconds / window_s)));
    std::vector<int64_t> sent_in(in.size());
    for (int p = 0; p < players; ++p) {
      for (int64_t tick = 0; tick < per_player; ++tick) {
        double at = static_cast<double>(tick * period + period * p / players) / 1e9;
        size_t w = std::min(in.size() - 1, static_cast<size_t>(at / window_s));
        sent_in[w]++;
        double rtt = rtt_of[static_cast<size_t>(p)][static_cast<size_t>(tick)];
        if (rtt >= 0) in[w].push_back(rtt);
      }
    }
    for (size_t w = 0; w < in.size(); ++w) {
      std::string head = "window=" + std::to_string(w) + " ";
      PrintRoundTrips(head.c_str(), sent_in[w], in[w]);
    }
  }
  PrintRoundTrips("", sent.load(), rtts);
  return 0;
}

// One TCP round trip of 8 bytes on a new connection, within 2 s.
bool TcpAttempt(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int64_t deadline = NowNs() + 2'000'000'000;
  auto wait = [&](short events) {
    int64_t left = (deadline - NowNs()) / 1'000'000;
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & events);
  };
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof err;
    if (wait(POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
        send(fd, "probe123", 8, MSG_NOSIGNAL) == 8) {
      char got[8];
      size_t have = 0;
      while (have < 8 && wait(POLLIN)) {
        ssize_t r = recv(fd, got + have, 8 - have, 0);
        if (r <= 0) break;
        have += static_cast<size_t>(r);
      }
      ok = have == 8 && std::memcmp(got, "probe123", 8) == 0;
    }
  }
  close(fd);
  return ok;
}

// One datagram there and back from a new socket, within 1 s.
bool UdpAttempt(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, "probe-datagram", 14, 0) == 14) {
    const int64_t deadline = NowNs() + 1'000'000'000;
    for (;;) {
      int64_t left = (deadline - NowNs()) / 1'000'000;
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
      char got[64];
      ssize_t r = recv(fd, got, sizeof got, 0);
      if (r == 14 && std::memcmp(got, "probe-datagram", 14) == 0) {
        ok = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;  // e.g. refused: the public port is not there yet
    }
  }
  close(fd);
  return ok;
}

int Probe(const sockaddr_in& tcp, const sockaddr_in& udp, double within) {
  // Attempts run detached (there may be thousands over a long wait); the state they share lives
  // until the last of them ends.
  struct State {
    std::mutex mu;
    int64_t tcp_ok = 0, udp_ok = 0;
    std::atomic<int> running{0};
  };
  auto state = std::make_shared<State>();
  auto done = [&] {
    std::lock_guard<std::mutex> l(state->mu);
    return state->tcp_ok != 0 && state->udp_ok != 0;
  };
  auto attempt = [state](bool (*fn)(const sockaddr_in&), sockaddr_in to, int64_t State::*ok) {
    state->running.fetch_add(1);
    std::thread([state, fn, to, ok] {
      if (fn(to)) {
        int64_t now = NowNs();
        std::lock_guard<std::mutex> l(state->mu);
        if ((*state).*ok == 0) (*state).*ok = now;
      }
      state->running.fetch_sub(1);
    }).detach();
  };
  const int64_t start = NowNs(), end = start + static_cast<int64_t>(within * 1e9);
  for (int64_t t = start; !done() && NowNs() < end; t += 100'000'000) {
    SleepUntilNs(t);
    attempt(TcpAttempt, tcp, &State::tcp_ok);
    attempt(UdpAttempt, udp, &State::udp_ok);
  }
  // Every attempt ends within 2 s; the last ones may still find success.
  for (int i = 0; i < 300 && state->running.load() > 0 && !done(); ++i)
    SleepUntilNs(NowNs() + 10'000'000);
  std::lock_guard<std::mutex> l(state->mu);
  const bool ok = state->tcp_ok != 0 && state->udp_ok != 0;
  if (ok) {
    std::printf("tcp_ok=%.3f udp_ok=%.3f\n", static_cast<double>(state->tcp_ok) / 1e9,
                static_cast<double>(state->udp_ok) / 1e9);
  } else {
    std::printf("timeout\n");
  }
  // Attempts that still run are cut off with the process.
  std::fflush(stdout);
  _exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: see the comment at the top of wan_traffic.cpp");
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) Die(std::string("not a flag: ") + argv[i]);
    flags[argv[i] + 2] = argv[i + 1];
  }
  auto flag = [&](const char* name, const char* fallback) {
    auto it = flags.find(name);
    if (it != flags.end()) return it->second;
    if (!fallback) Die(std::string("--") + name + " is needed");
    return std::string(fallback);
  };
  auto window = [&] {
    double w = std::atof(flag("window", "0").c_str());
    if (w < 0) Die("--window must not be negative");
    return w;
  };
  if (mode == "serve") {
    for (const char* kind : {"bulk", "text"}) {
      if (flags.count(kind)) ServePattern(std::atoi(flags[kind].c_str()), kind);
    }
    return Serve(std::atoi(flag("udp", nullptr).c_str()), std::atoi(flag("tcp", nullptr).c_str()));
  }
  if (mode == "game") {
    int players = std::atoi(flag("players", "16").c_str());
    int rate = std::atoi(flag("rate", "60").c_str());
    if (players < 1 || rate < 1) Die("--players and --rate must be positive");
    return Game(ParseAddr(flag("to", nullptr)), players, rate,
                std::atoi(flag("size", "200").c_str()), std::atof(flag("seconds", "10").c_str()),
                window());
  }
  if (mode == "fetch" || mode == "flood") {
    double seconds = std::atof(flag("seconds", nullptr).c_str());
    double w = window() > 0 ? window() : seconds;
    if (seconds <= 0) Die("--seconds must be positive");
    if (mode == "fetch")
      return Fetch(ParseAddr(flag("from", nullptr)), flag("pattern", nullptr), seconds, w);
    int size = std::atoi(flag("size", "1200").c_str());
    if (size < 1 || size > 65507) Die("--size must be 1 to 65507");
    return Flood(ParseAddr(flag("to", nullptr)), std::atof(flag("mbit", nullptr).c_str()), seconds,
                 size, w);
  }
  if (mode == "probe")
    return Probe(ParseAddr(flag("tcp", nullptr)), ParseAddr(flag("udp", nullptr)),
                 std::atof(flag("within", "120").c_str()));
  Die("unknown mode " + mode);
}
