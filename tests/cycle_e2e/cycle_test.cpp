// Many start, traffic and stop cycles of the real programs of this build: qevc-run against the
// relay test peer over every transport (tcp, TLS, TLS with the first byte, each with and without
// the multiplexer, and kcp, quic, websocket; wire v1 or v2 at random), and qevc-launcher against
// the stand-in hosted service and a TLS relay. Each cycle stops the program at a random moment
// (during the login, under traffic, idle, during a relay restart, and for the launcher during
// the replacement of its tunnel client) and requires exit code 0 and no sanitizer report: the
// programs of the sanitizer builds also fail when a task outlives them.
//
// QEV_CYCLES sets the cycles per mode (30 by default); QEV_CYCLE_SEED the seed of the first
// cycle (each failure names its mode, cycle and seed); QEV_CYCLE_MODES a comma-separated list of
// the modes to run (all by default: the names below and "launcher"); QEVC_RUN_BIN and
// QEVC_LAUNCHER_BIN other programs to drive than this build's. The modes run side by side; each
// cycle prints a line with its mode, moment and time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"
#include "tools/fakeservice/fakeservice.h"
#include "tools/relay/relay.h"

namespace qev::e2e {
namespace {

namespace testpeer = platform::tls::testpeer;
using namespace std::chrono_literals;
using tools::relay::Relay;

constexpr base::Duration kWatchdogLimit = 30s;

int CyclesPerMode() {
  const char* v = std::getenv("QEV_CYCLES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 30;
}

bool Selected(const std::string& mode) {
  const char* v = std::getenv("QEV_CYCLE_MODES");
  if (!v || !*v) return true;
  return ("," + std::string(v) + ",").find("," + mode + ",") != std::string::npos;
}

// One line per cycle, so that a long run shows where it is.
void Progress(const std::string& what, base::Time start, const std::string& failed) {
  std::printf("%s: %s in %s\n", what.c_str(), failed.empty() ? "ok" : "FAILED",
              base::Sprintf("%v", base::Now() - start).c_str());
  std::fflush(stdout);
}

uint64_t FirstSeed() {
  const char* v = std::getenv("QEV_CYCLE_SEED");
  return v ? std::strtoull(v, nullptr, 10) : std::random_device()();
}

// The program to drive: the environment's `name`, else this build's `built`.
std::string Program(const char* name, const char* built) {
  const char* v = std::getenv(name);
  return v && *v ? v : built;
}

class Discard final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
};

// What a program's log shows when a sanitizer or the check of tasks at exit found a fault.
std::string FaultIn(const std::string& log) {
  for (std::string_view mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "runtime error:", "tasks still running at exit"}) {
    if (log.find(mark) != std::string::npos) return std::string(mark);
  }
  return "";
}

// The local service: a TCP echo server whose connections end with their client, each on a task
// of its own, so that a long run keeps no thread per connection it ever served.
class EchoServer {
 public:
  EchoServer() : listener_(base::ListenTCP("127.0.0.1:0").listener) {
    if (!listener_) return;
    tasks_->Add(1);
    base::Go(
        [this] {
          for (;;) {
            base::ConnResult c = listener_->Accept();
            if (c.err) return;
            {
              base::MutexLock lock(mu_);
              conns_.insert(c.conn);
            }
            tasks_->Add(1);
            base::Go(
                [this, conn = c.conn] {
                  testpeer::Echo(*conn);
                  (void)conn->Close();  // nothing to do if closing fails
                  base::MutexLock lock(mu_);
                  conns_.erase(conn);
                },
                base::TaskOptions{.small = true, .group = tasks_});
          }
        },
        base::TaskOptions{.group = tasks_});
  }
  ~EchoServer() {
    if (!listener_) return;
    (void)listener_->Close();  // nothing to do if closing fails
    std::set<base::ConnPtr> open;
    {
      base::MutexLock lock(mu_);
      open = conns_;
    }
    for (const base::ConnPtr& c : open) (void)c->Close();  // nothing to do if closing fails
    tasks_->Wait();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int Port() const { return listener_ ? listener_->Addr().Endpoint()->port : 0; }

 private:
  const base::ListenerPtr listener_;
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  base::Mutex mu_;
  std::set<base::ConnPtr> conns_ GUARDED_BY(mu_);
};

// Public connections that echo through the tunnel, from a few tasks, until `Stop`. `Echoed`
// counts the round trips that came back whole.
class Traffic {
 public:
  explicit Traffic(std::string addr, int tasks = 3) {
    for (int i = 0; i < tasks; ++i) {
      tasks_.push_back(base::Go([this, addr, i] {
        std::string text(16 * 1024 * (i + 1), static_cast<char>('a' + i));
        while (!stop_.load()) {
          if (EchoOnce(addr, text)) echoed_.fetch_add(1);
        }
      }));
    }
  }
  ~Traffic() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (base::Task& t : tasks_) {
      if (t.Joinable()) t.Join();
    }
  }
  int Echoed() const { return echoed_.load(); }

 private:
  static bool EchoOnce(const std::string& addr, const std::string& text) {
    base::DialOptions dial;
    dial.timeout = 5s;
    base::ConnResult c = base::DialTCP(addr, dial);
    if (c.err) {
      std::this_thread::sleep_for(20ms);  // the tunnel is down: no busy loop
      return false;
    }
    (void)c.conn->SetDeadline(base::Now() + 10s);  // fails only when closed or without deadlines
    bool ok = !base::WriteAll(*c.conn, base::AsBytes(text)).err;
    std::string got(text.size(), '\0');
    ok = ok &&
         !base::ReadFull(*c.conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()))
              .err &&
         got == text;
    (void)c.conn->Close();  // nothing to do if closing fails
    return ok;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::vector<base::Task> tasks_;
};

enum class Moment { kLogin, kTraffic, kIdle, kRelayRestart, kReload };

const char* NameOf(Moment m) {
  switch (m) {
    case Moment::kLogin:
      return "login";
    case Moment::kTraffic:
      return "traffic";
    case Moment::kIdle:
      return "idle";
    case Moment::kRelayRestart:
      return "relay restart";
    case Moment::kReload:
      return "reload";
  }
  return "?";
}

// The failures of one mode's cycles, reported by the test's own thread.
class Failures {
 public:
  void Add(std::string text) {
    base::MutexLock lock(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    return std::move(texts_);
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> texts_ GUARDED_BY(mu_);
};

// One cycle's random choices.
struct Cycle {
  explicit Cycle(uint64_t seed) : seed(seed), rng(seed) {}
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  void Pause(int max_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Between(0, max_ms)));
  }

  const uint64_t seed;
  std::mt19937_64 rng;
};

// Waits until the program's log shows `text` (a watchdog): a signal before the program handles
// signals would end it by the signal's default action, which says nothing of its stop.
bool WaitLogOf(testpeer::Process& p, std::string_view text) {
  const base::Time until = base::Now() + kWatchdogLimit;
  while (p.Log().find(text) == std::string::npos) {
    if (base::Now() >= until || !p.Running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Stops the program with `signal` and checks how it ended; the failure text, or empty.
std::string StopAndCheck(testpeer::Process& p, int signal) {
  std::optional<int> code = p.Stop(signal, 60s);
  const std::string log = p.Log();
  std::string fault = FaultIn(log);
  if (code && *code == 0 && fault.empty()) return "";
  std::string how = code ? base::Sprintf("exit code %d", *code) : "did not end within 60s";
  if (!fault.empty()) how += ", " + fault;
  const size_t keep = 6000;
  return how + "; log:\n" + (log.size() > keep ? "..." + log.substr(log.size() - keep) : log);
}

// ---- qevc-run ----

struct RunMode {
  std::string name;
  ClientSettings settings;
};

std::vector<RunMode> RunModes() {
  const auto& pki = testpeer::TestPKI();
  ClientSettings tls;
  tls.tls = true;
  tls.ca_file = pki.ca_file;
  tls.server_name = "relay.test";
  ClientSettings marker = tls;
  marker.marker = true;
  auto own = [](ClientSettings s) {
    s.mux = false;
    return s;
  };
  ClientSettings kcp, quic = tls, ws;
  kcp.protocol = "kcp";
  quic.protocol = "quic";
  ws.protocol = "websocket";
  return {{"tcp-mux", {}},
          {"tcp", own({})},
          {"tls-mux", tls},
          {"tls", own(tls)},
          {"tls-marker-mux", marker},
          {"tls-marker", own(marker)},
          {"kcp", kcp},
          {"quic", quic},
          {"websocket", ws}};
}

// The cycles of one qevc-run mode against a relay of its own.
void RunCycles(const RunMode& mode, int cycles, uint64_t first_seed, Failures& failures) {
  testpeer::TempDir dir;
  EchoServer local;
  tools::relay::Options ro = RelayOptionsFor(mode.settings);
  ro.log_output = std::make_shared<Discard>();
  ro.capture_limit = 0;
  auto relay = std::make_unique<Relay>(ro);
  if (base::Error err = relay->Start()) {
    failures.Add(mode.name + ": relay: " + err.Text());
    return;
  }
  for (int i = 0; i < cycles; ++i) {
    Cycle c(first_seed + static_cast<uint64_t>(i));
    const Moment moment = static_cast<Moment>(c.Between(0, 3));
    ClientSettings s = mode.settings;
    s.wire = c.Between(0, 1) ? "v2" : "v1";
    s.proxy = false;
    s.proxies = base::Sprintf(
        "\n[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = %d\nremotePort = 0\n",
        local.Port());
    const std::string what = base::Sprintf("%s cycle %d (seed %d, wire %s, stop %s)", mode.name, i,
                                           c.seed, s.wire, NameOf(moment));
    const base::Time began = base::Now();
    const size_t registered = relay->ReceivedOf<msg::NewProxy>().size();
    std::string toml = dir.Write("client.toml", ClientToml(relay->Port(), s));
    testpeer::Process client({Program("QEVC_RUN_BIN", QEVC_RUN_BIN), toml},
                             dir.path() + "/client.log");
    auto wait_registered = [&] {
      return relay->WaitReceived("NewProxy", registered + 1, kWatchdogLimit) &&
             relay->WaitPublicAddr("web", kWatchdogLimit);
    };
    std::unique_ptr<Traffic> traffic;
    std::string failed;
    if (!WaitLogOf(client, "try to connect to server")) failed = "the client did not start";
    if (failed.empty()) switch (moment) {
        case Moment::kLogin:
          c.Pause(400);
          break;
        case Moment::kTraffic: {
          if (!wait_registered()) {
            failed = "the proxy was not registered";
            break;
          }
          traffic = std::make_unique<Traffic>(relay->PublicAddr("web"));
          const base::Time until = base::Now() + kWatchdogLimit;
          while (traffic->Echoed() == 0 && base::Now() < until) std::this_thread::sleep_for(5ms);
          if (traffic->Echoed() == 0) failed = "no echo came back through the tunnel";
          c.Pause(300);
          break;
        }
        case Moment::kIdle:
          if (!wait_registered()) failed = "the proxy was not registered";
          c.Pause(1000);
          break;
        case Moment::kRelayRestart:
        case Moment::kReload:
          if (!wait_registered()) {
            failed = "the proxy was not registered";
            break;
          }
          relay->Stop();
          c.Pause(300);
          if (c.Between(0, 1)) {
            // Stopped while the relay is away (the client is logging in again).
            std::string stopped = StopAndCheck(client, SIGTERM);
            if (!stopped.empty()) failed = stopped;
          }
          if (relay->Start()) {
            // The port went to someone else meanwhile: the next cycles use a new one.
            ro.addr = "127.0.0.1:0";
            relay = std::make_unique<Relay>(ro);
            if (base::Error err = relay->Start()) {
              failures.Add(what + ": relay: " + err.Text());
              return;
            }
          }
          c.Pause(500);
          break;
      }
    std::string stopped = StopAndCheck(client, SIGTERM);
    if (traffic) traffic->Stop();
    if (failed.empty()) failed = stopped;
    if (!failed.empty()) failures.Add(what + ": " + failed);
    Progress(what, began, failed);
  }
}

// ---- qevc-launcher ----

constexpr char kLauncherRelayToken[] = "cycle-relay-token";

std::string TunnelJSON(int relay_port, int local_port, int public_port) {
  return base::Sprintf(
      "{\"serverAddr\":\"127.0.0.1\",\"serverPort\":%d,\"auth\":{\"method\":\"token\","
      "\"token\":\"%s\"},\"subdomain\":\"game\",\"domain\":\"game.cycle.test\","
      "\"public_port\":%d,\"local_ip\":\"127.0.0.1\",\"local_port\":%d,\"protocol\":\"both\","
      "\"bandwidthLimitMbps\":100}",
      relay_port, kLauncherRelayToken, public_port, local_port);
}

// The cycles of the launcher against a stand-in service and a TLS relay of its own; each cycle
// ends with Ctrl+C (SIGINT) or SIGTERM.
void LauncherCycles(int cycles, uint64_t first_seed, Failures& failures) {
  const auto& pki = testpeer::TestPKI();
  testpeer::TempDir dir;
  EchoServer local;
  testpeer::ReservedPort relay_port, public1, public2;
  tools::relay::Options ro;
  ro.tls.enable = true;
  ro.tls.cert_file = pki.server_cert_file;
  ro.tls.key_file = pki.server_key_file;
  ro.token = kLauncherRelayToken;
  ro.quiet = true;
  ro.addr = relay_port.Addr();
  ro.log_output = std::make_shared<Discard>();
  ro.capture_limit = 0;
  Relay relay(ro);
  if (base::Error err = relay.Start()) {
    failures.Add("launcher: relay: " + err.Text());
    return;
  }
  fakeservice::Options so;
  so.relay_addr = "127.0.0.1";
  so.relay_port = relay.Port();
  so.relay_token = kLauncherRelayToken;
  fakeservice::FakeService service(so);
  if (base::Error err = service.Start()) {
    failures.Add("launcher: service: " + err.Text());
    return;
  }
  const std::string key = "cycle-launcher-key";
  const std::string first = TunnelJSON(relay.Port(), local.Port(), public1.port());
  const std::string second = TunnelJSON(relay.Port(), local.Port(), public2.port());
  const std::string public1_addr = "127.0.0.1:" + std::to_string(public1.port());
  for (int i = 0; i < cycles; ++i) {
    Cycle c(first_seed + static_cast<uint64_t>(i));
    const Moment moment = static_cast<Moment>(c.Between(0, 4));
    const int signal = c.Between(0, 1) ? SIGINT : SIGTERM;
    const std::string what = base::Sprintf("launcher cycle %d (seed %d, stop %s by %s)", i, c.seed,
                                           NameOf(moment), signal == SIGINT ? "Ctrl+C" : "SIGTERM");
    // The previous cycle's session has ended, so the public port is free for this one.
    if (!relay.WaitLiveSessions(0, kWatchdogLimit)) {
      failures.Add(what + ": the previous session did not end");
      return;
    }
    service.SetTunnel(key, first);
    const base::Time began = base::Now();
    const size_t registered = relay.ReceivedOf<msg::NewProxy>().size();
    testpeer::Process launcher(
        {Program("QEVC_LAUNCHER_BIN", QEVC_LAUNCHER_BIN), "-api", service.BaseURL(), "-config",
         dir.path() + "/launcher.json", "-tls-ca", pki.ca_file, "-tls-server-name", "relay.test",
         "-key", key},
        dir.path() + "/launcher.log");
    // Both proxies of the tunnel (tcp and udp) are registered.
    auto wait_registered = [&] {
      return relay.WaitReceived("NewProxy", registered + 2, kWatchdogLimit) &&
             testpeer::WaitForTCP(public1.port(), kWatchdogLimit);
    };
    std::unique_ptr<Traffic> traffic;
    std::string failed;
    // Signals are handled from before the tunnel client starts.
    if (!WaitLogOf(launcher, "Starting qevc")) failed = "the launcher did not start its client";
    if (failed.empty()) switch (moment) {
        case Moment::kLogin:
          c.Pause(500);
          break;
        case Moment::kTraffic: {
          if (!wait_registered()) {
            failed = "the proxies were not registered";
            break;
          }
          traffic = std::make_unique<Traffic>(public1_addr);
          const base::Time until = base::Now() + kWatchdogLimit;
          while (traffic->Echoed() == 0 && base::Now() < until) std::this_thread::sleep_for(5ms);
          if (traffic->Echoed() == 0) failed = "no echo came back through the tunnel";
          c.Pause(300);
          break;
        }
        case Moment::kIdle:
          if (!wait_registered()) failed = "the proxies were not registered";
          c.Pause(1000);
          break;
        case Moment::kRelayRestart:
          if (!wait_registered()) {
            failed = "the proxies were not registered";
            break;
          }
          relay.Stop();
          c.Pause(300);
          if (c.Between(0, 1)) {
            std::string stopped = StopAndCheck(launcher, signal);
            if (!stopped.empty()) failed = stopped;
          }
          if (base::Error err = relay.Start()) {
            failures.Add(what + ": relay: " + err.Text());
            return;
          }
          c.Pause(500);
          break;
        case Moment::kReload:
          // The service pushes a changed tunnel: the launcher replaces its tunnel client.
          if (!wait_registered()) {
            failed = "the proxies were not registered";
            break;
          }
          service.SetTunnel(key, second);
          if (!service.WaitStreams(key, 1)) {
            failed = "the launcher's event stream did not open";
            break;
          }
          service.PushEvent(key, "config_update",
                            "{\"localIP\":\"127.0.0.1\",\"localPort\":1,\"protocol\":\"both\"}");
          c.Pause(1500);
          break;
      }
    std::string stopped = StopAndCheck(launcher, signal);
    if (traffic) traffic->Stop();
    if (failed.empty()) failed = stopped;
    if (!failed.empty()) failures.Add(what + ": " + failed);
    Progress(what, began, failed);
  }
}

TEST(Cycles, EveryTransportAndTheLauncherStopCleanly) {
  const int cycles = CyclesPerMode();
  const uint64_t seed = FirstSeed();
  std::printf("%d cycles per mode, first seed %llu\n", cycles,
              static_cast<unsigned long long>(seed));
  const base::Time start = base::Now();
  std::vector<RunMode> modes = RunModes();
  std::vector<Failures> failures(modes.size() + 1);
  std::vector<base::Task> tasks;
  for (size_t m = 0; m < modes.size(); ++m) {
    if (!Selected(modes[m].name)) continue;
    tasks.push_back(
        base::Go([&, m] { RunCycles(modes[m], cycles, seed + 1000003 * m, failures[m]); }));
  }
  if (Selected("launcher")) {
    tasks.push_back(base::Go([&] { LauncherCycles(cycles, seed, failures.back()); }));
  }
  for (base::Task& t : tasks) t.Join();
  for (Failures& f : failures) {
    for (const std::string& text : f.Take()) ADD_FAILURE() << text;
  }
  std::printf("%zu modes x %d cycles in %s\n", tasks.size(), cycles,
              base::Sprintf("%v", base::Now() - start).c_str());
}

}  // namespace
}  // namespace qev::e2e
