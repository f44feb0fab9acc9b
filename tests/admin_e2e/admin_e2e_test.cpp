// The admin API and the metrics server of qevc-run, driven with curl: every route with its JSON
// shapes and statuses, authentication, TLS, reloads from the file, store changes as the relay
// test peer sees them, the metrics checked by promtool, the servers' log lines and the refusals.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/net.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using platform::tls::testpeer::Process;
using platform::tls::testpeer::TempDir;
using tools::relay::Relay;

// A status of 0 means that no HTTP status was read: curl prints 000 as the status when it got no
// response, which parses to 0, so a failed connection fails every comparison with a real status.
struct Answer {
  int status = 0;
  std::string body;
};

// Runs a shell command; its standard output, and whether it exited with 0.
std::pair<std::string, bool> Shell(const std::string& command) {
  // popen captures standard output alone. A command whose error text is wanted has to add 2>&1
  // itself, as the promtool and openssl calls below do.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {"popen failed", false};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
  // with code 0. It comes after the read loop has drained the pipe, so a command with much output
  // is not cut off.
  return {out, pclose(p) == 0};
}

// curl with `args` (trusted test text) against `url`; the status and the body.
Answer Curl(const std::string& args, const std::string& url) {
  // With -w curl appends a line feed and the status after the body: the body "ok" with status 200
  // arrives as "ok\n200". The URL is in single quotes so that the shell leaves characters such as
  // the ? of a query alone.
  auto [out, ok] = Shell("curl -sS --max-time 20 -w '\\n%{http_code}' " + args + " '" + url + "'");
  Answer a;
  // The search runs from the end because a body may hold line feeds of its own; the last one is
  // the one that -w added.
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  // JSON answers end with a line feed (checked by the unit tests); the tests compare without it.
  if (a.body.starts_with('{') && a.body.ends_with("}\n")) a.body.pop_back();
  return a;
}

// Binds port 0, so that the system picks a port, and reads the number back. The listener is closed
// before the number is returned, so nothing reserves the port until the client binds it.
int FreePort() {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(l.err);
  int port = l.listener->Addr().Endpoint()->port;
  (void)l.listener->Close();  // nothing to do if closing fails
  return port;
}

// The trailing space lets callers append further curl options directly. The name and password are
// those that AdminClient writes into the configuration.
const std::string kAuth = "-u admin:secret ";

// qevc-run with an admin server (user admin, password secret), a metrics server and a store,
// logged in to a relay test peer. The ports are free ones picked by the test (0 means off), and
// the start is tried again when another program took one meanwhile.
class AdminClient {
 public:
  // `webExtra` is pasted between the webServer and metricsServer lines, so it must consist of
  // whole TOML lines, the last one ended by a line feed. Without `metrics` the metrics port is 0.
  explicit AdminClient(std::string webExtra = "", bool metrics = true)
      : relay_(RelayOptionsFor(ClientSettings{})) {
    // The relay has to run before the first File() call, which writes the relay's port into the
    // configuration.
    EXPECT_FALSE(relay_.Start());
    store_ = dir_.path() + "/store.json";
    for (int attempt = 0; attempt < 5; ++attempt) {
      web_port_ = FreePort();
      metrics_port_ = metrics ? FreePort() : 0;
      // Kept in a member, not a local, so that File() can produce the same text again later; tests
      // compare it with what /api/config returns and extend it with more proxies.
      extra_ = "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(web_port_) +
               "\nwebServer.user = \"admin\"\nwebServer.password = \"secret\"\n" + webExtra +
               "metricsServer.port = " + std::to_string(metrics_port_) +
               "\nmetricsServer.user = \"m\"\nmetricsServer.password = \"p\"\n" +
               "store.path = \"" + store_ + "\"\n";
      path_ = dir_.Write("client.toml", File());
      // Every attempt logs to a file of its own, so that the search for "address already in use"
      // below cannot match what an earlier attempt wrote.
      process_ = std::make_unique<Process>(std::vector<std::string>{QEVC_RUN_BIN, path_},
                                           path_ + ".log." + std::to_string(attempt));
      // The wait also ends when the process does, so a failed start is noticed at once and does
      // not use up the time limit.
      bool up = WaitUntil(
          [&] {
            return process_->Log().find("admin server listen on") != std::string::npos ||
                   !process_->Running();
          },
          "the admin server to listen");
      if (up && process_->Running()) break;
      // A port conflict is the one failure worth another attempt. After any other the ended
      // process is kept, and the ASSERT on Running() that opens the tests prints its log.
      if (process_->Log().find("address already in use") == std::string::npos) break;
    }
    // The one NewProxy is that of the default proxy "web", so a constructed AdminClient has logged
    // in and registered it. Tests can therefore count later messages by proxy name.
    EXPECT_TRUE(relay_.WaitReceived("NewProxy", 1)) << Log();
  }
  // However it was stopped (here, or by the admin API), the client ended cleanly.
  ~AdminClient() {
    if (process_) {
      EXPECT_EQ(process_->Stop(), 0) << Log();
    }
  }
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // The configuration file's text, with `proxies` after the default proxy "web".
  std::string File(const std::string& proxies = "") const {
    // Built from the default settings, the relay's port and the stored `extra_`, so for the same
    // `proxies` it gives the same text throughout the object's life.
    ClientSettings s;
    s.extra = extra_;
    s.proxies = proxies;
    return ClientToml(relay_.Port(), s);
  }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(web_port_) + path;
  }
  std::string MetricsUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(metrics_port_) + path;
  }
  std::string Log() const { return process_->Log(); }
  bool Running() { return process_->Running(); }
  Relay& relay() { return relay_; }
  const std::string& path() const { return path_; }
  const std::string& store() const { return store_; }
  int web_port() const { return web_port_; }
  TempDir& dir() { return dir_; }

 private:
  // Members are destroyed in reverse order: the process goes first, then the directory with its
  // files, then the relay it was logged in to.
  Relay relay_;
  TempDir dir_;
  std::string store_, path_, extra_;
  int web_port_ = 0, metrics_port_ = 0;
  std::unique_ptr<Process> process_;
};

size_t CountOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Names of the proxies in the CloseProxy messages the relay received, or in the NewProxy messages.
// Repeats are kept on purpose: a proxy registered again after a change is listed twice, which is
// how the tests recognise the change.
std::vector<std::string> Names(const Relay& relay, bool closed) {
  std::vector<std::string> out;
  if (closed) {
    for (const auto& m : relay.ReceivedOf<msg::CloseProxy>()) out.push_back(m.ProxyName);
  } else {
    for (const auto& m : relay.ReceivedOf<msg::NewProxy>()) out.push_back(m.ProxyName);
  }
  return out;
}

// The steps share one client, so their order matters: the refused requests must leave it running
// with its file unchanged, and the accepted stop comes last because it ends the process.
TEST(AdminAPI, RoutesAuthenticationAndAnswers) {
  AdminClient c;
  ASSERT_TRUE(c.Running()) << c.Log();
  // Without credentials: 401 with the challenge; /healthz needs none.
  auto [head, ok] = Shell("curl -sS -i --max-time 20 '" + c.Url("/api/status") + "'");
  // The -i option puts the response headers in front of the body, so one search text can cover a
  // header or the blank line before the body.
  EXPECT_NE(head.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << head;
  EXPECT_NE(head.find("WWW-Authenticate: Basic realm=\"Restricted\""), std::string::npos);
  EXPECT_NE(head.find("\r\n\r\nUnauthorized\n"), std::string::npos);
  EXPECT_EQ(Curl("", c.Url("/healthz")).status, 200);
  EXPECT_EQ(Curl("-u admin:wrong", c.Url("/api/status")).status, 401);

  // The status of the running proxy "web", with the relay's address before its remote port.
  ASSERT_TRUE(WaitUntil(
      [&] { return Curl(kAuth, c.Url("/api/status")).body.find("running") != std::string::npos; },
      "web to run"));
  Answer st = Curl(kAuth, c.Url("/api/status"));
  EXPECT_EQ(st.status, 200);
  const std::string prefix =
      R"({"tcp":[{"name":"web","type":"tcp","status":"running","err":"","local_addr":)"
      R"("127.0.0.1:1","plugin":"","remote_addr":"127.0.0.1:)";
  // The port is not known in advance, so the answer is checked around it: a fixed beginning and
  // the fixed ending "}]}.
  ASSERT_TRUE(st.body.starts_with(prefix) && st.body.ends_with("\"}]}")) << st.body;
  std::string port = st.body.substr(prefix.size(), st.body.size() - prefix.size() - 4);
  EXPECT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos)
      << st.body;

  Answer cfg = Curl(kAuth, c.Url("/api/config"));
  EXPECT_EQ(cfg.status, 200);
  // The whole text is compared, so the route has to return the file as it was written, not a
  // version put together again from parsed settings.
  EXPECT_EQ(cfg.body, c.File());
  Answer web = Curl(kAuth, c.Url("/api/proxy/web/config"));
  EXPECT_EQ(web.status, 200);
  EXPECT_TRUE(web.body.starts_with(R"({"name":"web","type":"tcp","tcp":{"name":"web",)"))
      << web.body;
  Answer missing = Curl(kAuth, c.Url("/api/proxy/nope/config"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"Code":404,"Msg":"proxy \"nope\" not found"})");
  // These two paths exist but with the other method: reload answers GET and stop answers POST. A
  // path that does not exist gives 404 instead.
  EXPECT_EQ(Curl(kAuth + "-X POST", c.Url("/api/reload")).status, 405);
  EXPECT_EQ(Curl(kAuth, c.Url("/api/stop")).status, 405);
  EXPECT_EQ(Curl(kAuth, c.Url("/api/nothing")).status, 404);
  // Without --path-as-is curl would itself shorten /api/./status to /api/status, and the server
  // would never see the path it has to redirect.
  Answer unclean = Curl(kAuth + "--path-as-is", c.Url("/api/./status"));
  EXPECT_EQ(unclean.status, 301);
  auto [redirect, rok] = Shell("curl -sS -i --max-time 20 " + kAuth + "'" + c.Url("/") + "'");
  EXPECT_NE(redirect.find("HTTP/1.1 301"), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("Location: /static/"), std::string::npos) << redirect;
  EXPECT_EQ(Curl(kAuth, c.Url("/static/app.js")).status, 404);
  Answer empty = Curl(kAuth + "-X PUT --data-binary ''", c.Url("/api/config"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"Code":400,"Msg":"body can't be empty"})");

  // A web page of another site reaches no admin route.
  Answer cross = Curl(kAuth + "-X POST -H 'Origin: https://evil.example'", c.Url("/api/stop"));
  // The credentials are right, so the 403 comes from the Origin header. Had the stop been carried
  // out, the requests that follow would find no server.
  EXPECT_EQ(cross.status, 403);
  EXPECT_TRUE(cross.body.starts_with(R"({"Code":403,"Msg":")")) << cross.body;
  EXPECT_EQ(Curl(kAuth + "-H 'Host: evil.example'", c.Url("/api/status")).status, 403);
  // A body above the limit is refused.
  std::string big = c.dir().Write("big.toml", std::string(5 << 20, '#'));
  // The file holds 5 << 20 = 5,242,880 bytes; the @ makes curl read the body from it, which keeps
  // the text off the command line.
  Answer oversize = Curl(kAuth + "-X PUT --data-binary @" + big, c.Url("/api/config"));
  EXPECT_EQ(oversize.status, 400);
  EXPECT_NE(oversize.body.find("request body too large"), std::string::npos) << oversize.body;
  // Neither the empty nor the oversize body may have touched the file.
  EXPECT_EQ(Curl(kAuth, c.Url("/api/config")).body, c.File());

  // The servers' log lines, and the request log of authenticated requests only.
  std::string log = c.Log();
  EXPECT_NE(log.find("admin server listen on 127.0.0.1:" + std::to_string(c.web_port())),
            std::string::npos);
  EXPECT_NE(log.find("metrics server listen on 127.0.0.1:"), std::string::npos);
  // This client has a metrics server, so there is no deprecation line even though /healthz was
  // requested above; the TLS test covers the opposite case.
  EXPECT_EQ(log.find("webServer /healthz is deprecated"), std::string::npos);
  EXPECT_NE(log.find("http response [/api/proxy/nope/config]: code [404]"), std::string::npos);
  EXPECT_EQ(log.find("http request: [/healthz]"), std::string::npos);

  // Stop answers, then the client ends.
  EXPECT_EQ(Curl(kAuth + "-X POST", c.Url("/api/stop")).status, 200);
  // The answer to the stop request can arrive before the process has ended, hence the wait. The
  // log is read again after it to include what was written during shutdown.
  EXPECT_TRUE(WaitUntil([&] { return !c.Running(); }, "qevc-run to end")) << c.Log();
  EXPECT_EQ(c.Log().find("Sanitizer"), std::string::npos) << c.Log();
  EXPECT_EQ(c.Log().find("runtime error"), std::string::npos) << c.Log();
}

// Each step stores a file with PUT and then asks for a reload. PUT accepts text that cannot be
// loaded and answers 200; errors appear at the reload, so both statuses are checked.
TEST(AdminAPI, ReloadFromTheFile) {
  AdminClient c;
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string changed = c.dir().Write(
      "changed.toml", c.File("\n[[proxies]]\nname = \"extra\"\ntype = \"tcp\"\nlocalPort = 1\n"));
  EXPECT_EQ(Curl(kAuth + "-X PUT --data-binary @" + changed, c.Url("/api/config")).status, 200);
  EXPECT_EQ(CountOf(Names(c.relay(), false), "extra"), 0u);  // writing does not reload
  EXPECT_EQ(Curl(kAuth, c.Url("/api/reload?strictConfig=true")).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Names(c.relay(), false), "extra") == 1; },
                        "extra registered"));
  EXPECT_NE(c.Log().find("success reload conf"), std::string::npos);

  // A broken file is refused and changes nothing.
  std::string broken = c.dir().Write("broken.toml", c.File() + "unknownKey = 1\n");
  ASSERT_EQ(Curl(kAuth + "-X PUT --data-binary @" + broken, c.Url("/api/config")).status, 200);
  Answer strict = Curl(kAuth, c.Url("/api/reload?strictConfig=true"));
  EXPECT_EQ(strict.status, 400);
  EXPECT_TRUE(strict.body.starts_with(R"({"Code":400,"Msg":"invalid argument: )")) << strict.body;
  // The value has the wrong type, which is refused without strictConfig too, unlike the unknown
  // key above that is tested in strict mode.
  std::string bad = c.dir().Write("bad.toml", "serverPort = \"x\"\n");
  ASSERT_EQ(Curl(kAuth + "-X PUT --data-binary @" + bad, c.Url("/api/config")).status, 200);
  EXPECT_EQ(Curl(kAuth, c.Url("/api/reload")).status, 400);
  // None of the refused files contains "extra". Had one been applied, the client would have closed
  // that proxy, so zero CloseProxy messages show that the earlier configuration is still in force.
  EXPECT_EQ(CountOf(Names(c.relay(), true), "extra"), 0u);
  // A broken legacy file names its line.
  std::string legacy = c.dir().Write("legacy.ini", "[common]\nserver_port = 1\n[abc\n");
  ASSERT_EQ(Curl(kAuth + "-X PUT --data-binary @" + legacy, c.Url("/api/config")).status, 200);
  Answer ini = Curl(kAuth, c.Url("/api/reload"));
  EXPECT_EQ(ini.status, 400);
  EXPECT_NE(ini.body.find("invalid argument: ini: line 3: unterminated section header"),
            std::string::npos)
      << ini.body;

  // A file that includes what is no regular file, or is none itself, is refused at once with the
  // file's name (a named pipe held the reload until curl gave up, a device filled the memory).
  std::string fifo = c.dir().path() + "/fifo.d/a.toml";
  std::filesystem::create_directories(c.dir().path() + "/fifo.d");
  // Nothing opens this pipe for writing, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string includes;
    std::string refused;  // the file and what it is
  } cases[] = {
      {c.dir().path() + "/fifo.d/*.toml", fifo + ": not a regular file (named pipe)"},
      {"/dev/zero", "/dev/zero: not a regular file (device)"},
  };
  // The includes line goes before the rest of the text because in TOML a key after a table header
  // belongs to that table and would no longer be a top-level setting.
  for (const Case& k : cases) {
    std::string includes =
        c.dir().Write("includes.toml", "includes = [\"" + k.includes + "\"]\n" + c.File());
    ASSERT_EQ(Curl(kAuth + "-X PUT --data-binary @" + includes, c.Url("/api/config")).status, 200);
    Answer refused = Curl(kAuth, c.Url("/api/reload"));
    EXPECT_EQ(refused.status, 400) << k.includes;
    EXPECT_NE(refused.body.find("open " + k.refused), std::string::npos) << refused.body;
  }
  // Now the configuration file itself becomes a pipe. The old file must go first, as mkfifo fails
  // on an existing path. No later step can load a configuration, so this comes last.
  std::filesystem::remove(c.path());
  ASSERT_EQ(::mkfifo(c.path().c_str(), 0600), 0);
  std::string named_pipe = "open " + c.path() + ": not a regular file (named pipe)";
  for (const std::string route : {"/api/reload", "/api/config"}) {
    Answer refused = Curl(kAuth, c.Url(route));
    EXPECT_EQ(refused.status, 400) << route;
    EXPECT_NE(refused.body.find(named_pipe), std::string::npos) << route << ": " << refused.body;
  }
  EXPECT_TRUE(c.Running()) << c.Log();
}

// The relay's counts for "s1" tell the story: create gives one NewProxy, update one CloseProxy and
// a second NewProxy, delete a second CloseProxy.
TEST(AdminAPI, StoreChangesReachTheRelayAndTheStoreFile) {
  AdminClient c;
  ASSERT_TRUE(c.Running()) << c.Log();
  const std::string json = kAuth + "-H 'Content-Type: application/json' ";
  // The raw string keeps the JSON quotes readable, and the single quotes around the body keep the
  // shell from interpreting them.
  Answer created = Curl(json + R"(-X POST -d '{"name":"s1","type":"tcp","tcp":{"localPort":1}}')",
                        c.Url("/api/store/proxies"));
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.body.starts_with(R"({"name":"s1","type":"tcp","tcp":{"name":"s1",)"))
      << created.body;
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Names(c.relay(), false), "s1") == 1; }, "s1"));
  EXPECT_NE(base::ReadFile(c.store()).data.find("\"s1\""), std::string::npos);

  Answer again = Curl(json + R"(-X POST -d '{"name":"s1","type":"tcp","tcp":{}}')",
                      c.Url("/api/store/proxies"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"Code":409,"Msg":"conflict: already exists: proxy \"s1\""})");

  Answer status = Curl(kAuth, c.Url("/api/status"));
  EXPECT_NE(status.body.find(R"("name":"s1")"), std::string::npos);
  // The source field marks a proxy that came from the store; the status of "web", which comes from
  // the file, has none in the test above.
  EXPECT_NE(status.body.find(R"("source":"store")"), std::string::npos) << status.body;

  Answer updated = Curl(json + R"(-X PUT -d '{"name":"s1","type":"tcp","tcp":{"localPort":2}}')",
                        c.Url("/api/store/proxies/s1"));
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Names(c.relay(), false), "s1") == 2; },
                        "s1 registered again"));
  // Checked without a wait: the old proxy must be closed before the new one is registered, so its
  // CloseProxy has arrived by the time the second NewProxy is seen.
  EXPECT_EQ(CountOf(Names(c.relay(), true), "s1"), 1u);
  Answer list = Curl(kAuth, c.Url("/api/store/proxies"));
  EXPECT_TRUE(list.body.starts_with(R"({"proxies":[{"name":"s1","type":"tcp","tcp":)"))
      << list.body;

  EXPECT_EQ(Curl(kAuth + "-X DELETE", c.Url("/api/store/proxies/s1")).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Names(c.relay(), true), "s1") == 2; }, "s1 closed"));
  Answer gone = Curl(kAuth + "-X DELETE", c.Url("/api/store/proxies/s1"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"Code":404,"Msg":"not found: not found: proxy \"s1\""})");
  EXPECT_EQ(base::ReadFile(c.store()).data.find("\"s1\""), std::string::npos);

  // Visitors: stored, shown and removed.
  Answer visitor = Curl(
      json +
          R"(-X POST -d '{"name":"v1","type":"stcp","stcp":{"serverName":"web","secretKey":"k","bindPort":-1}}')",
      c.Url("/api/store/visitors"));
  EXPECT_EQ(visitor.status, 200) << visitor.body;
  Answer shown = Curl(kAuth, c.Url("/api/visitor/v1/config"));
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_TRUE(shown.body.starts_with(R"({"name":"v1","type":"stcp","stcp":{)")) << shown.body;
  EXPECT_EQ(Curl(kAuth + "-X DELETE", c.Url("/api/store/visitors/v1")).status, 200);
  EXPECT_EQ(Curl(kAuth, c.Url("/api/store/visitors/v1")).status, 404);

  // A record that the running client cannot apply stays stored, and the answer is 500.
  Answer vnet = Curl(
      json + R"(-X POST -d '{"name":"vn","type":"tcp","tcp":{"plugin":{"type":"virtual_net"}}}')",
      c.Url("/api/store/proxies"));
  EXPECT_EQ(vnet.status, 500) << vnet.body;
  EXPECT_TRUE(vnet.body.starts_with(
      R"({"Code":500,"Msg":"apply config failed: failed to apply config: VirtualNet-dependent)"))
      << vnet.body;
}

// Started without a metrics server and with profiling on the admin server, the two settings that
// bring the deprecation lines checked at the end.
TEST(AdminAPI, TLSWithTheServersCertificate) {
  const auto& pki = platform::tls::testpeer::TestPKI();
  AdminClient c("webServer.tls.certFile = \"" + pki.server_cert_file +
                    "\"\nwebServer.tls.keyFile = \"" + pki.server_key_file +
                    "\"\nwebServer.pprofEnable = true\n",
                false);
  ASSERT_TRUE(c.Running()) << c.Log();
  // With --cacert curl verifies the chain against the test authority and the address against the
  // certificate, so the 200 also shows that the configured certificate is the one served.
  Answer a = Curl(kAuth + "--cacert " + pki.ca_file, c.Url("/api/status", "https"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Curl("--cacert " + pki.ca_file, c.Url("/healthz", "https")).status, 200);
  // The profiling routes, behind authentication.
  const std::string tls = "--cacert " + pki.ca_file + " ";
  EXPECT_EQ(Curl(tls, c.Url("/debug/pprof/cmdline", "https")).status, 401);
  Answer cmdline = Curl(tls + kAuth, c.Url("/debug/pprof/cmdline", "https"));
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("qevc-run"), std::string::npos) << cmdline.body;
  EXPECT_EQ(Curl(tls + kAuth, c.Url("/debug/pprof/tasks", "https")).status, 200);
  EXPECT_EQ(Curl(tls + kAuth, c.Url("/debug/pprof/profile", "https")).status, 501);
  EXPECT_NE(c.Log().find("webServer pprof endpoints are deprecated; use "
                         "metricsServer.pprofEnable instead"),
            std::string::npos);
  // No metrics server: /healthz of the admin server is the one probes use.
  EXPECT_NE(c.Log().find("webServer /healthz is deprecated; health probes can migrate to "
                         "metricsServer.port"),
            std::string::npos);
}

TEST(Metrics, ExpositionPassesPromtool) {
  if (!Shell("command -v promtool").second) GTEST_SKIP() << "promtool is not installed";
  AdminClient c;
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(Curl("", c.MetricsUrl("/healthz")).status, 200);
  EXPECT_EQ(Curl("", c.MetricsUrl("/metrics")).status, 401);
  auto [head, ok] = Shell("curl -sS -i --max-time 20 -u m:p '" + c.MetricsUrl("/metrics") + "'");
  EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << head;
  // The exposition is fetched a second time into a file, without -i, because promtool must not see
  // the response headers.
  std::string file = c.dir().path() + "/metrics.txt";
  ASSERT_TRUE(
      Shell("curl -sS --max-time 20 -u m:p -o " + file + " '" + c.MetricsUrl("/metrics") + "'")
          .second);
  // promtool reads the metrics from standard input and reports problems by its exit code; 2>&1
  // brings its messages into the failure text.
  auto [lint, passed] = Shell("promtool check metrics < " + file + " 2>&1");
  EXPECT_TRUE(passed) << lint;
  std::string text = base::ReadFile(file).data;
  for (const char* family :
       {"# TYPE qevc_memstats_alloc_bytes gauge", "# TYPE qevc_memstats_alloc_bytes_total counter",
        "# TYPE qevc_memstats_sys_bytes gauge", "# TYPE qevc_gc_duration_seconds summary",
        "# TYPE qevc_tasks gauge", "# TYPE qevc_threads gauge", "qevc_info{version=\"gcc "}) {
    EXPECT_NE(text.find(family), std::string::npos) << family;
  }
}

// Drives the process directly because AdminClient expects a server that comes up and an exit code
// of 0. The port can be fixed, as the program is expected to end before binding it.
TEST(AdminAPI, OpenServerOffLoopbackDoesNotStart) {
  Relay relay(RelayOptionsFor(ClientSettings{}));
  ASSERT_FALSE(relay.Start());
  TempDir dir;
  ClientSettings s;
  s.extra = "webServer.addr = \"0.0.0.0\"\nwebServer.port = 7400\n";
  std::string path = dir.Write("client.toml", ClientToml(relay.Port(), s));
  Process p({QEVC_RUN_BIN, path}, path + ".log");
  ASSERT_TRUE(WaitUntil([&] { return !p.Running(); }, "qevc-run to refuse")) << p.Log();
  EXPECT_EQ(p.Stop(), 1) << p.Log();
  EXPECT_NE(p.Log().find("Error: webServer: refusing to listen on 0.0.0.0:7400 without a password"),
            std::string::npos)
      << p.Log();
  // The relay is running and reachable, so an empty list shows that the refusal comes before any
  // login.
  EXPECT_TRUE(relay.Received().empty());
}

// The leaf certificate a TLS server on `addr` presents, as openssl prints it.
std::string Presented(const std::string& addr) {
  // The empty standard input makes s_client end after the handshake; otherwise it would wait for
  // data to send.
  auto [out, ok] = Shell("openssl s_client -connect " + addr + " -showcerts </dev/null 2>&1");
  // The server's own certificate comes first in the chain that -showcerts prints, so the first
  // block found is the leaf.
  size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  size_t end = out.find("-----END CERTIFICATE-----");
  // This text fails the "-----BEGIN" checks of the caller and carries openssl's output into the
  // message.
  if (begin == std::string::npos || end == std::string::npos) return "none: " + out;
  return out.substr(begin, end - begin);
}

// A bridge's certificate files replaced and reloaded through the admin API: new handshakes get
// the new certificate; a broken key shows in the status and the old certificate stays.
TEST(AdminAPI, ReloadReachesTheBridgesCertificate) {
  const auto& pki = platform::tls::testpeer::TestPKI();
  AdminClient c;
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string crt = c.dir().Write("bridge.crt", pki.server.cert_pem);
  std::string key = c.dir().Write("bridge.key", pki.server.key_pem);
  // Overwrites the client's own configuration file, which has this name in the same directory, so
  // a reload suffices and no PUT is needed.
  std::string file = c.dir().Write(
      "client.toml", c.File("\n[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nremotePort = 0\n"
                            "[proxies.plugin]\ntype = \"https2http\"\nlocalAddr = "
                            "\"127.0.0.1:1\"\ncrtPath = \"" +
                            crt + "\"\nkeyPath = \"" + key + "\"\n"));
  ASSERT_EQ(Curl(kAuth, c.Url("/api/reload")).status, 200);
  ASSERT_TRUE(c.relay().WaitPublicAddr("b")) << c.Log();
  // The remote port is 0, so the relay chooses it and has to be asked. The address is taken once
  // and used for all handshakes: the later reloads must keep this proxy reachable there.
  const std::string addr = c.relay().PublicAddr("b");
  const std::string first = Presented(addr);
  EXPECT_TRUE(first.starts_with("-----BEGIN")) << first;

  // Both files are replaced before the reload, since a certificate and a key that do not belong
  // together cannot be loaded as a pair.
  c.dir().Write("bridge.crt", pki.other_server.cert_pem);
  c.dir().Write("bridge.key", pki.other_server.key_pem);
  ASSERT_EQ(Curl(kAuth, c.Url("/api/reload")).status, 200);
  // There is no wait here, so the new certificate has to be in use by the time the reload answers.
  const std::string second = Presented(addr);
  EXPECT_TRUE(second.starts_with("-----BEGIN")) << second;
  EXPECT_NE(second, first);

  c.dir().Write("bridge.key", "garbage");
  // The configuration itself is still valid, so the reload answers 200 even with an unreadable
  // key; the failure is reported through the proxy's status instead.
  ASSERT_EQ(Curl(kAuth, c.Url("/api/reload")).status, 200);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Curl(kAuth, c.Url("/api/status")).body.find("reload plugin https2http: ") !=
               std::string::npos;
      },
      "the reload error in the status"))
      << Curl(kAuth, c.Url("/api/status")).body;
  EXPECT_EQ(Presented(addr), second);
}

}  // namespace
}  // namespace qev::e2e
