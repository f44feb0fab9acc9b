// A tunnel to the local services, as a user runs one: the relay test peer in this process and
// the tunnel client as a process of its own (qevc-run, so that its memory can be read apart),
// whose proxies "bulk", "echo" (tcp) and "game" (udp) point at the services of
// local_services.h. With TLS the relay's certificate comes from a CA made for the run, which the
// client is given to verify it.
//
// One owner; the services outlive the tunnel. The destructor stops the client process (SIGTERM,
// then SIGKILL after 5 s), stops the relay and removes the temporary folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_services.h"
#include "platform/quic/certgen.h"
#include "tools/relay/relay.h"

extern char** environ;

namespace qev::bench {

// Log lines of the relay go nowhere: the benchmark measures, it does not debug.
class DiscardWriter final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
};

// The work connections a relay server keeps ready for a client at most, and what the client
// offers: the launcher leaves `transport.poolCount` at its default, 1.
inline constexpr int kRelayMaxPoolCount = 5;
inline constexpr int kClientPoolCount = 1;

struct TunnelSettings {
  std::string name;
  bool mux = true;
  bool tls = false;
  int pool = kClientPoolCount;  // transport.poolCount
  // What the relay keeps of each stream for tests (tools/relay/relay.h); a long run keeps none.
  size_t capture_limit = 1 << 20;
  // Words run before the client program, which they start (e.g. prlimit and its limits).
  std::vector<std::string> launch_prefix;
  // The echo proxy's local service when not the one of LocalServices (host:port).
  std::string echo_addr;
  // Tcp proxies "p1".."pN" to the echo service beside the three; Start waits for their public
  // addresses too.
  int extra_proxies = 0;
};

// A figure of a process from /proc/<pid>/status ("VmRSS" in KiB, "Threads"); -1 when unknown.
inline long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The CPU time of `pid` so far (user and system, of every thread it has had), in seconds; -1 when
// unknown.
inline double ProcCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches of the live threads of `pid`, voluntary and not; -1 when unknown.
inline long ProcSwitches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  long total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(d);
  return total;
}

// The descriptors `pid` holds open; -1 when unknown.
inline long ProcFdCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The client program: QEVC_RUN_BIN from the environment, else the one the build names.
inline std::string ClientBin() {
  if (const char* env = std::getenv("QEVC_RUN_BIN")) return env;
#ifdef QEVC_RUN_BIN
  return QEVC_RUN_BIN;
#else
  return "qevc-run";
#endif
}

// Lets this process open as many descriptors as it may: the benchmarks hold many connections.
inline void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

class Tunnel {
 public:
  Tunnel(TunnelSettings s, const LocalServices& services, std::string client_bin)
      : settings_(std::move(s)), services_(services), client_bin_(std::move(client_bin)) {}

  ~Tunnel() {
    StopClient();
    if (relay_) relay_->Stop();
    if (!dir_.empty()) {
      for (const std::string& f : files_) unlink(f.c_str());
      unlink((dir_ + "/client.log").c_str());
      rmdir(dir_.c_str());
    }
  }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Starts the relay and the client and waits until the three proxies have public addresses;
  // a text saying what failed, or empty.
  std::string Start() {
    char tmpl[] = "/tmp/qev-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return "cannot make a temporary folder";
    dir_ = tmpl;
    std::string token = RandomToken();
    tools::relay::Options o;
    o.mux = settings_.mux;
    o.tls.enable = settings_.tls;
    if (settings_.tls) {
      // The client verifies the relay, so the relay's certificate comes from a CA of the run.
      if (std::string err = MakePKI(o.tls); !err.empty()) return err;
    }
    o.token = token;
    o.max_pool_count = kRelayMaxPoolCount;
    o.capture_limit = settings_.capture_limit;
    o.quiet = true;
    o.log_output = std::make_shared<DiscardWriter>();
    relay_ = std::make_unique<tools::relay::Relay>(o);
    if (base::Error err = relay_->Start()) return "relay: " + err.Text();
    std::string toml_path = dir_ + "/client.toml";
    if (!WriteFile(toml_path, Toml(token))) return "cannot write " + toml_path;
    if (std::string err = Spawn(toml_path); !err.empty()) return err;
    for (const char* name : {"bulk", "echo", "game"}) {
      if (!relay_->WaitPublicAddr(name, std::chrono::seconds(30))) {
        return std::string("proxy ") + name + " not registered; client log:\n" + LogTail();
      }
    }
    for (int i = 1; i <= settings_.extra_proxies; ++i) {
      const std::string name = "p" + std::to_string(i);
      if (!relay_->WaitPublicAddr(name, std::chrono::seconds(120))) {
        return "proxy " + name + " not registered; client log:\n" + LogTail();
      }
    }
    return "";
  }

  // The relay ended as a killed relay server ends (every session, work connection and public
  // listener closed at once) and started again on its port; the client logs in again by itself
  // and its proxies get new public addresses. A text saying what failed, or empty.
  void StopRelay() { relay_->Stop(); }
  std::string StartRelay() {
    base::Error err = relay_->Start();
    return err ? "relay: " + err.Text() : "";
  }
  // Whether all three proxies have public addresses within `limit`.
  bool WaitRegistered(base::Duration limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const char* name : {"bulk", "echo", "game"}) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero() ||
          !relay_->WaitPublicAddr(name, std::chrono::duration_cast<base::Duration>(left))) {
        return false;
      }
    }
    return true;
  }

  const std::string& name() const { return settings_.name; }
  std::string bulk_addr() const { return relay_->PublicAddr("bulk"); }
  std::string echo_addr() const { return relay_->PublicAddr("echo"); }
  std::string udp_addr() const { return relay_->PublicAddr("game"); }
  std::string PublicAddr(const std::string& proxy) const { return relay_->PublicAddr(proxy); }
  pid_t pid() const { return pid_; }

  std::string Log() const {
    std::ifstream f(dir_ + "/client.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string LogTail() const {
    std::string all = Log();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }
  // Whether the client process is still running (false once it has ended, and reaped).
  bool ClientAlive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_status_ = status;
    pid_ = -1;
    return false;
  }
  // How the client ended (a waitpid status), once ClientAlive has seen it end; -1 before.
  int exit_status() const { return exit_status_; }

 private:
  static std::string RandomToken() {
    std::random_device rd;
    std::string t;
    for (int i = 0; i < 32; ++i) t += "0123456789abcdef"[rd() % 16];
    return t;
  }

  bool WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    files_.push_back(path);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  }

  std::string MakePKI(tools::relay::TLSOptions& tls) {
    platform::quic::PEMPairResult ca =
        platform::quic::GenerateCertificate({.common_name = "bench CA", .is_ca = true});
    if (ca.err) return "CA: " + ca.err.Text();
    platform::quic::PEMPairResult server = platform::quic::GenerateCertificate(
        {.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .issuer = &ca.pair});
    if (server.err) return "certificate: " + server.err.Text();
    ca_file_ = dir_ + "/ca.pem";
    tls.cert_file = dir_ + "/relay.pem";
    tls.key_file = dir_ + "/relay.key";
    if (!WriteFile(ca_file_, ca.pair.cert_pem) || !WriteFile(tls.cert_file, server.pair.cert_pem) ||
        !WriteFile(tls.key_file, server.pair.key_pem)) {
      return "cannot write the certificates";
    }
    return "";
  }

  std::string Toml(const std::string& token) const {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    std::string t;
    t += "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay_->Port()) + "\n";
    t += "loginFailExit = true\n";
    t += "auth.method = \"token\"\nauth.token = \"" + token + "\"\n";
    t += "transport.protocol = \"tcp\"\ntransport.tcpMux = " + b(settings_.mux) + "\n";
    t += "transport.tls.enable = " + b(settings_.tls) + "\n";
    t += "transport.poolCount = " + std::to_string(settings_.pool) + "\n";
    if (!ca_file_.empty()) t += "transport.tls.trustedCaFile = \"" + ca_file_ + "\"\n";
    auto proxy = [&](const char* name, const char* type, const std::string& addr) {
      t += std::string("\n[[proxies]]\nname = \"") + name + "\"\ntype = \"" + type + "\"\n";
      t += "localIP = \"127.0.0.1\"\nlocalPort = " + std::to_string(LocalServices::Port(addr));
      t += "\nremotePort = 0\n";
    };
    const std::string echo =
        settings_.echo_addr.empty() ? services_.echo_addr() : settings_.echo_addr;
    proxy("bulk", "tcp", services_.bulk_addr());
    proxy("echo", "tcp", echo);
    proxy("game", "udp", services_.udp_addr());
    for (int i = 1; i <= settings_.extra_proxies; ++i) {
      const std::string name = std::string("p").append(std::to_string(i));
      proxy(name.c_str(), "tcp", echo);
    }
    return t;
  }

  std::string Spawn(const std::string& toml_path) {
    std::string log_path = dir_ + "/client.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const std::string& w : settings_.launch_prefix)
      argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(client_bin_.c_str()));
    argv.push_back(const_cast<char*>(toml_path.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    }
    return "";
  }

  void StopClient() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const TunnelSettings settings_;
  const LocalServices& services_;
  const std::string client_bin_;
  std::string dir_;
  std::string ca_file_;
  std::vector<std::string> files_;  // written into dir_, removed with it
  std::unique_ptr<tools::relay::Relay> relay_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace qev::bench
