// Test support: real peer programs started by a test on loopback, scratch folders, and a small
// PKI whose files those peers and our own TLS settings read.
//
// A test asks `FindProgram` for the peer it needs and skips with a clear message when it is not
// installed. `Process` starts it with its output in a log file and stops it (SIGTERM, then
// waits) when destroyed. `WaitForTCP` is a watchdog for a peer's listening socket, not a timing
// assertion. All of it is for tests: one owner per object, no shared state besides `PKI()`,
// which is made once per test binary and then only read.
#pragma once

#include <signal.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "platform/quic/certgen.h"

namespace qev::platform::tls::testpeer {

// The full path of an installed program (searched in the usual system folders), or empty.
std::string FindProgram(const std::string& name);

// A folder of its own under the system's temporary folder, removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the folder; returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

class Process {
 public:
  // Starts argv[0] (a full path) with the given arguments; `env` entries ("NAME=value") are
  // added to the test's environment. Output and errors go to `log_path`.
  Process(std::vector<std::string> argv, std::string log_path, std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  // Whether the program is still running.
  bool Running();
  // Ends the program at once (SIGKILL, nothing it could clean up) and waits for it.
  void Kill();
  // Sends `signal` to the program (and what it started) and waits up to `limit` for it to end:
  // its exit code, or minus the number of the signal that ended it; nothing when it had to be
  // killed after `limit`. A program that ended already gives its code at once.
  std::optional<int> Stop(int signal = SIGTERM, base::Duration limit = std::chrono::seconds(30));
  // What it wrote so far (for failure messages).
  std::string Log() const;

 private:
  // Takes the program's status when it has ended (waiting for it with `block`).
  void Reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> code_;  // once reaped: the exit code, or minus the signal's number
  bool killed_ = false;      // Stop had to kill it
  std::string log_path_;
};

// Two ends of a fresh TCP connection over loopback (empty on failure, with a test failure).
struct TCPPair {
  base::ConnPtr client, server;
};
TCPPair ConnectTCP();

// An HTTP request head as a test server receives it, read byte by byte so that nothing after
// it is taken; what was read when the connection ends early.
std::string ReadRequestHead(base::Conn& c);
// The value of header `name` in a head (compared without regard to case); empty if none.
std::string HeaderOf(const std::string& head, std::string_view name);

// A TCP server on 127.0.0.1 that runs `serve` for every connection it accepts, each on a thread
// of its own. Destroying it closes the listener and the connections and joins the threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(base::ConnPtr)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Addr() const;
  int Port() const;
  int Accepted() const { return accepted_; }

 private:
  base::ListenerPtr listener_;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  base::Mutex mu_;
  std::vector<base::ConnPtr> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> handlers_ GUARDED_BY(mu_);
};

// Writes back what `conn` reads until the stream ends or fails.
void Echo(base::Conn& conn);

// A TCP port on 127.0.0.1 held for the life of the object, so that no port is ever picked free
// and bound later (another test may be handed it in between). The port is bound with
// SO_REUSEADDR and never listens: connections to it are refused, no search for a port (a bind
// to port 0, the local end of a connection) hands it out, and a server that binds with
// SO_REUSEADDR, as the project's listeners and the usual servers do, may listen on it beside it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};
// Waits until something accepts connections on 127.0.0.1:port; false after `limit`.
bool WaitForTCP(int port, base::Duration limit = std::chrono::seconds(20));

// A CA with the certificates the TLS tests need, as PEM text and as files.
struct PKI {
  quic::PEMPair ca;
  quic::PEMPair server;        // issued by `ca` for "relay.test", "localhost" and 127.0.0.1
  quic::PEMPair client;        // issued by `ca`
  quic::PEMPair other_ca;      // a CA nobody trusts
  quic::PEMPair other_server;  // issued by `other_ca` for the same names as `server`

  std::string ca_file, server_cert_file, server_key_file, client_cert_file, client_key_file,
      other_ca_file, other_server_cert_file, other_server_key_file;
};
// Made once per test binary (RSA keys take a while); its files live until the process ends.
const PKI& TestPKI();

}  // namespace qev::platform::tls::testpeer
