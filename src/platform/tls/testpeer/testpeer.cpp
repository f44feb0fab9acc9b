/*
 * Runs both sides of a loopback test: outside programs, each in a process group whose output goes
 * to a log file, and in-process servers with a thread per connection. A program's status is
 * collected once and remembered, so later questions about it are answered from the stored code.
 * Ports are either picked by the kernel at bind time or held by an open socket. Teardown order
 * matters throughout: whatever can block is woken first, by a signal or by closing its connection,
 * and only then waited for.
 */
#include "platform/tls/testpeer/testpeer.h"
#include "base/mutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/net.h"
#include "base/strings.h"

extern char** environ;

namespace qev::platform::tls::testpeer {

std::string FindProgram(const std::string& name) {
  // The order decides between several installed copies: the first executable one wins.
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qev-peer-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, hence the writable string. On failure `path_` stays
  // empty, which the destructor checks before it removes anything.
  if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  // The stream is a temporary that closes at the end of this statement, so the content is written
  // out before a peer is given the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

Process::Process(std::vector<std::string> argv, std::string log_path, std::vector<std::string> env)
    : log_path_(std::move(log_path)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (auto& e : env) env_text.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once `env_text` is complete, because growing the vector can move the
  // strings they point into.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The actions run in order, so descriptor 1 is already the log here. Sharing it gives both
  // streams one file offset, and neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that stopping it also stops whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets `kill(-pid_)`
  // reach its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ <= 0 || code_) return;
  ::kill(-pid_, SIGTERM);
  // 200 rounds of 10 ms give the group about two seconds to end before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    Reap(false);
    if (code_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  Reap(true);
}

void Process::Reap(bool block) {
  if (pid_ <= 0 || code_) return;
  int status = 0;
  // With WNOHANG, `waitpid` returns 0 while the program runs, so `code_` stays unset and the
  // caller can poll again.
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return;
  if (WIFEXITED(status)) {
    code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A program ended by SIGTERM (15) yields -15, which cannot be mistaken for an exit code, as
    // those are not negative.
    code_ = -WTERMSIG(status);
  } else {
    code_ = -1;
  }
}

void Process::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Forgetting the pid makes `Started` and `Running` false and `Stop` return nothing from here on.
  pid_ = -1;
}

bool Process::Running() {
  Reap(false);
  return pid_ > 0 && !code_;
}

std::optional<int> Process::Stop(int signal, base::Duration limit) {
  if (pid_ <= 0) return std::nullopt;
  Reap(false);
  if (!code_) {
    ::kill(-pid_, signal);
    const base::Time until = base::Now() + limit;
    while (!code_ && base::Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Reap(false);
    }
    if (!code_) {
      ::kill(-pid_, SIGKILL);
      Reap(true);
      // `Reap` has stored -9 by now; the flag makes this and later calls to `Stop` return nothing
      // instead.
      killed_ = true;
    }
  }
  if (killed_) return std::nullopt;
  return code_;
}

std::string Process::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TCPPair ConnectTCP() {
  auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
  if (lerr) {
    ADD_FAILURE() << lerr.Text();
    return {};
  }
  // Without a launch policy this may run only at `get()`. That works too, since the kernel
  // completes the connection while it waits in the listen queue.
  auto accepted = std::async([l = l] { return l->Accept(); });
  auto dialed = base::DialTCP(l->Addr().String());
  auto acc = accepted.get();
  (void)l->Close();  // nothing to do if closing fails
  if (dialed.err || acc.err) {
    ADD_FAILURE() << dialed.err.Text() << " " << acc.err.Text();
    return {};
  }
  return {dialed.conn, acc.conn};
}

std::string ReadRequestHead(base::Conn& c) {
  std::string head;
  uint8_t b;
  while (!head.ends_with("\r\n\r\n")) {
    if (c.Read({&b, 1}).err) return head;
    head.push_back(static_cast<char>(b));
  }
  return head;
}

std::string HeaderOf(const std::string& head, std::string_view name) {
  for (const std::string& line : base::Split(head, "\r\n")) {
    // Only the first colon splits, so "Host: a:1" gives "a:1". The request line is searched as
    // well, but "CONNECT a" matches no header name.
    size_t colon = line.find(':');
    if (colon != std::string::npos && base::EqualFoldASCII(line.substr(0, colon), name)) {
      return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

LoopbackServer::LoopbackServer(std::function<void(base::ConnPtr)> serve)
    : listener_(base::ListenTCP("127.0.0.1:0").listener) {
  // Started in the body, not the initializer list, because the thread uses members declared after
  // `acceptor_`, which must exist first.
  acceptor_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      base::ConnResult c = listener_->Accept();
      if (c.err) return;
      // Counted before the handler starts, so `serve` sees a count that includes its own
      // connection.
      accepted_++;
      base::MutexLock lock(mu_);
      conns_.push_back(c.conn);
      handlers_.emplace_back([serve, conn = c.conn] { serve(conn); });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  (void)listener_->Close();  // nothing to do if closing fails
  // Once the acceptor is joined, no connection or handler can be added. Closing the connections
  // then wakes handlers blocked in a read, so the joins below can finish.
  acceptor_.join();
  base::MutexLock lock(mu_);
  for (auto& c : conns_) (void)c->Close();  // nothing to do if closing fails
  for (auto& h : handlers_) h.join();
}

std::string LoopbackServer::Addr() const {
  return listener_->Addr().String();
}

int LoopbackServer::Port() const {
  return listener_->Addr().Endpoint()->port;
}

void Echo(base::Conn& conn) {
  uint8_t buf[16 * 1024];
  for (;;) {
    base::IoResult r = conn.Read(buf);
    // Bytes that arrive together with an error are still echoed before the error ends the loop.
    if (r.n > 0 && base::WriteAll(conn, std::span(buf, r.n)).err) return;
    if (r.err) return;
  }
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // SO_REUSEADDR has to be set before the bind. Port 0 in `sin` lets the kernel choose, and
  // `getsockname` overwrites it with the choice.
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    ADD_FAILURE() << "no loopback port to reserve: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(sin.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool WaitForTCP(int port, base::Duration limit) {
  base::Time end = base::Now() + limit;
  std::string addr = "127.0.0.1:" + std::to_string(port);
  while (base::Now() < end) {
    base::DialOptions opts;
    // `limit` is tested only between attempts, so a last attempt can overrun it by about a second.
    opts.timeout = std::chrono::seconds(1);
    auto c = base::DialTCP(addr, opts);
    if (!c.err) {
      (void)c.conn->Close();  // nothing to do if closing fails
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

quic::PEMPair Issue(const quic::PEMPair* issuer, bool ca, const std::string& cn) {
  quic::CertRequest req;
  req.common_name = cn;
  req.is_ca = ca;
  req.issuer = issuer;
  // Only leaf certificates carry names and addresses. Both server certificates get the same ones,
  // so they differ in issuer, not in name.
  if (!ca) {
    req.dns_names = {"relay.test", "localhost"};
    req.ip_addresses = {"127.0.0.1"};
  }
  auto r = quic::GenerateCertificate(req);
  if (r.err) {
    fprintf(stderr, "test PKI: %s\n", r.err.Text().c_str());
    std::abort();
  }
  return r.pair;
}

}  // namespace

const PKI& TestPKI() {
  // The initializer runs once even when threads race to it. The object is never deleted, so
  // references to it stay valid during shutdown.
  static const PKI* pki = [] {
    auto* p = new PKI;
    p->ca = Issue(nullptr, true, "qev test CA");
    p->server = Issue(&p->ca, false, "relay.test");
    p->client = Issue(&p->ca, false, "client.test");
    p->other_ca = Issue(nullptr, true, "another CA");
    p->other_server = Issue(&p->other_ca, false, "relay.test");
    static TempDir dir;  // lives until the process ends
    p->ca_file = dir.Write("ca.pem", p->ca.cert_pem);
    p->server_cert_file = dir.Write("server.pem", p->server.cert_pem);
    p->server_key_file = dir.Write("server.key", p->server.key_pem);
    p->client_cert_file = dir.Write("client.pem", p->client.cert_pem);
    p->client_key_file = dir.Write("client.key", p->client.key_pem);
    p->other_ca_file = dir.Write("other-ca.pem", p->other_ca.cert_pem);
    p->other_server_cert_file = dir.Write("other-server.pem", p->other_server.cert_pem);
    p->other_server_key_file = dir.Write("other-server.key", p->other_server.key_pem);
    return p;
  }();
  return *pki;
}

}  // namespace qev::platform::tls::testpeer
