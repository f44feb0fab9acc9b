// The deepest stack that the work of each kind of task reaches, with the parsers at their bounds:
// what base/task.h's stack sizes are chosen from. Each piece of work runs on a task with a large
// stack whose unused part is painted first; afterwards the lowest byte that changed gives the
// depth the work reached below the task's first frame. Release build, this machine's compiler
// and libraries; a Windows build's frames differ somewhat (its 32-byte shadow area per call),
// which the margin above the figures takes.
//
//   build/release/bench/bench_task_stack
//
// Prints one line per piece of work: the deepest use in KiB, and which stack class it runs on.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/json/value.h"
#include "base/net.h"
#include "base/task.h"
#include "pkg/config/file.h"
#include "pkg/config/load.h"
#include "pkg/config/v1/typed.h"
#include "pkg/transport/tls.h"
#include "platform/template/template.h"
#include "platform/tls/tls.h"

namespace {

using qev::base::TaskOptions;

constexpr size_t kProbeStack = 16 << 20;
constexpr uint8_t kPaint = 0xA5;
// Left unpainted below the probe's own frame, for the calls that paint and scan.
constexpr uintptr_t kSlack = 8 * 1024;

uintptr_t StackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(addr);
}

[[gnu::noinline]] void Paint(uintptr_t from, uintptr_t to) {
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(from);
  for (uintptr_t a = from; a < to; ++a) *p++ = kPaint;
}

[[gnu::noinline]] uintptr_t LowestTouched(uintptr_t from, uintptr_t to) {
  const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(from);
  for (uintptr_t a = from; a < to; ++a, ++p) {
    if (*p != kPaint) return a;
  }
  return to;
}

// How deep `work` reaches below the frame it is called from, in bytes.
size_t Deepest(const std::function<void()>& work) {
  size_t deepest = 0;
  qev::base::Task t = qev::base::Go(
      [&] {
        const uintptr_t low = StackLow() + 64 * 1024;  // past the guard and the page it adjoins
        const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        Paint(low, here - kSlack);
        work();
        deepest = here - LowestTouched(low, here - kSlack);
      },
      TaskOptions{.stack_size = kProbeStack});
  t.Join();
  return deepest;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string path = "/tmp/qev-task-stack-" + std::to_string(getpid()) + "-" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

// A whole client configuration loaded from `text` as the admin API's reload loads a file.
void LoadFile(const std::string& name, const std::string& text) {
  std::string path = WriteTemp(name, text);
  auto result = qev::config::LoadClientConfigResult(path, false);
  (void)result;
  std::remove(path.c_str());
}

void Handshake() {
  qev::transport::ServerTLSConfigResult server = qev::transport::NewServerTLSConfig("", "", "");
  if (server.err) return;
  qev::base::ListenResult l = qev::base::ListenTCP("127.0.0.1:0");
  if (l.err) return;
  qev::base::ConnResult dialed = qev::base::DialTCP(l.listener->Addr().String());
  qev::base::ConnResult accepted = l.listener->Accept();
  if (dialed.err || accepted.err) return;
  qev::base::ConnPtr a = dialed.conn, b = accepted.conn;
  qev::platform::tls::ClientConfig client;
  client.insecure_skip_verify = true;
  auto tls_client = qev::platform::tls::Client(a, client);
  auto tls_server = qev::platform::tls::Server(b, server.config);
  qev::base::Task peer = qev::base::Go([&] { (void)tls_server->Handshake(); });
  (void)tls_client->Handshake();
  peer.Join();
  (void)tls_client->Close();
  (void)tls_server->Close();
  (void)l.listener->Close();
}

struct Work {
  const char* what;
  const char* runs_on;
  std::function<void()> fn;
};

}  // namespace

int main() {
  const std::vector<Work> works = {
      {"TOML, arrays nested to the parser's bound (256)", "default",
       [] { LoadFile("a.toml", "a = " + Repeat("[", 256) + Repeat("]", 256) + "\n"); }},
      {"TOML, inline tables nested to the parser's bound", "default",
       [] { LoadFile("b.toml", "a = " + Repeat("{b = ", 256) + "1" + Repeat("}", 256) + "\n"); }},
      {"YAML, flow sequences nested to the parser's bound (2000)", "default",
       [] { LoadFile("c.yaml", Repeat("[", 2100) + Repeat("]", 2100) + "\n"); }},
      {"YAML, flow mappings nested to the parser's bound", "default",
       [] { LoadFile("d.yaml", Repeat("{a: ", 2100) + "1" + Repeat("}", 2100) + "\n"); }},
      {"YAML, block sequences nested to the parser's bound", "default",
       [] { LoadFile("e.yaml", Repeat("- ", 2100) + "x\n"); }},
      {"JSON, nested to the reader's bound (1000)", "default",
       [] { LoadFile("f.json", Repeat("[", 1100) + Repeat("]", 1100) + "\n"); }},
      {"template, ranges nested to the engine's bound (100)", "default",
       [] {
         std::string text = Repeat("{{ range parseNumberRange \"1\" }}", 100) + "x" +
                            Repeat("{{ end }}", 100) + "\n[common]\n";
         LoadFile("g.toml", text);
       }},
      {"TLS: a self-signed RSA 2048 pair, then both handshakes", "default, small",
       [] { Handshake(); }},
      {"name resolution (localhost)", "small",
       [] { (void)qev::base::ResolveTCPAddr("localhost:80"); }},
  };
  std::printf("%-62s %9s  %s\n", "work", "deepest", "runs on tasks");
  for (const Work& w : works) {
    size_t d = Deepest(w.fn);
    std::printf("%-62s %6.1f KiB  %s\n", w.what, static_cast<double>(d) / 1024, w.runs_on);
  }
  return 0;
}
