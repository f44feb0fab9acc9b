/*
 * Sends hand-written HTTP requests over real loopback connections to the admin and metrics servers
 * and checks the raw answers, and calls the asset file server directly with a recorder in place of
 * a connection. A server fixture finds a free port, has the server built for it, runs it on a
 * task, and closes and joins it at the end of the test. Its two subclasses supply the settings and
 * routes. The asset tests share the file system that `assets::Load` sets, so each loads its own
 * before using it.
 */
#include "pkg/util/http/server.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include "assets/assets.h"
#include "base/addr.h"
#include "base/bytes.h"
#include "base/net.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/tempdir.h"
#include "platform/http/fileserver.h"
#include "platform/http/recorder.h"
#include "platform/http/testcases.h"

namespace qev::util::http {
namespace {

namespace ph = platform::http;
namespace v1 = config::v1;

// Sends one request over a new connection and gives the whole answer.
std::string RoundTrip(const std::string& addr, const std::string& request) {
  // A failed dial comes back as text beginning "dial: ", which matches no expected "HTTP/1.1"
  // prefix, so the calling test fails and those that print the answer show the cause.
  base::ConnResult c = base::DialTCP(addr);
  if (c.err) return "dial: " + c.err.Text();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(20));
  (void)base::WriteAll(*c.conn, base::AsBytes(request));  // the reader checks what arrives
  // Reading ends only on an error, be it the end of the stream or the deadline. A request must
  // therefore ask for the connection to be closed, or the call lasts the full 20 seconds.
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    base::IoResult r = c.conn->Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with the end of the
    // stream are kept.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  (void)c.conn->Close();  // nothing to do if closing fails
  return out;
}

// `extra` holds whole header lines, each ending in CRLF, since it is pasted in front of the
// "Connection: close" line that ends the read loop of `RoundTrip`.
std::string Get(const std::string& addr, const std::string& path, const std::string& extra = "") {
  return RoundTrip(addr, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                             "Connection: close\r\n\r\n");
}

TEST(ListenAddress, FormsOfTheAddress) {
  EXPECT_EQ(ListenAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(ListenAddress("127.0.0.1", 7400), "127.0.0.1:7400");
  EXPECT_EQ(ListenAddress("", 7400), ":7400");
  EXPECT_TRUE(IsLoopbackHost("127.9.0.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(IsLoopbackHost(""));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.0.2.1"));
}

// Only a user is set, which shows that a name without a password does not lift the refusal. The
// expected text is the refusal and not a bind failure, so the address has to be judged before the
// port is tried.
TEST(NewServer, RefusesToListenOffLoopbackWithoutPassword) {
  for (const char* addr : {"", "0.0.0.0", "192.0.2.1", "::"}) {
    v1::WebServerConfig web;
    web.Addr = addr;
    web.Port = 1;
    web.User = "admin";
    Server::Result made = NewServer(web);
    ASSERT_TRUE(made.err) << addr;
    EXPECT_EQ(made.server, nullptr);
    EXPECT_NE(made.err.Text().find("webServer: refusing to listen on"), std::string::npos)
        << made.err.Text();

    v1::MetricsServerConfig metrics;
    metrics.Addr = addr;
    metrics.Port = 1;
    // Profiling is what brings the metrics server under the password rule; with it off, this case
    // would not be refused for its address.
    metrics.PprofEnable = true;
    EXPECT_NE(NewMetricsServer(metrics, nullptr).err.Text().find("metricsServer: refusing"),
              std::string::npos);
  }
}

// With the port left at 0 both the server and the error are empty, so a caller has to test the
// server pointer too and cannot take "no error" to mean that one exists.
TEST(NewMetricsServer, PortZeroBuildsNothingAndATakenPortFails) {
  v1::MetricsServerConfig cfg;
  cfg.Addr = "127.0.0.1";
  Server::Result none = NewMetricsServer(cfg, nullptr);
  EXPECT_EQ(none.server, nullptr);
  EXPECT_FALSE(none.err);

  // Held until the end of the test, so the port is still bound when the metrics server asks for
  // it.
  base::ListenResult taken = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(taken.err);
  cfg.Port = taken.listener->Addr().Endpoint()->port;
  Server::Result busy = NewMetricsServer(cfg, nullptr);
  ASSERT_TRUE(busy.err);
  EXPECT_NE(busy.err.Text().find("address already in use"), std::string::npos) << busy.err.Text();
}

TEST(NewServer, MissingCertificateFailsAndNothingListens) {
  v1::WebServerConfig web;
  web.Addr = "127.0.0.1";
  web.Port = 1;
  web.TLS = v1::TLSConfig{};
  web.TLS->CertFile = "/nonexistent/cert.pem";
  web.TLS->KeyFile = "/nonexistent/key.pem";
  Server::Result made = NewServer(web);
  ASSERT_TRUE(made.err);
  EXPECT_NE(made.err.Text().find("/nonexistent/cert.pem"), std::string::npos) << made.err.Text();
}

// A server on a free loopback port, serving on a task until the end of the test. `make` builds
// it for a port: port 0 means off, so the test takes a free port and tries again if another
// program takes it first.
class Running {
 public:
  // A null server from `make` is read as a port lost between closing the probe and binding again,
  // and leads to another try. The error itself is dropped, so settings that can never work show up
  // as 20 failed tries and a null `server`, which tests check before going on.
  explicit Running(const std::function<Server::Result(int64_t port)>& make) {
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      base::ListenResult probe = base::ListenTCP("127.0.0.1:0");
      EXPECT_FALSE(probe.err);
      int64_t port = probe.listener->Addr().Endpoint()->port;
      (void)probe.listener->Close();  // nothing to do if closing fails
      server = make(port).server;
    }
    EXPECT_NE(server, nullptr);
    // The task writes `result` through `this`, so the object must stay where it is, and `result`
    // may be read only after `serving` has been joined.
    if (server) serving = base::Go([this] { result = server->Run(); });
  }
  // Closing comes first because it is what makes `Run` return; joining first would wait for ever.
  // A test may already have closed and joined by itself, so `Close` can come a second time here
  // and the join is skipped when nothing is left to join.
  ~Running() {
    if (server) (void)server->Close();  // nothing to do if closing fails
    if (serving.Joinable()) serving.Join();
  }
  std::shared_ptr<Server> server;
  base::Task serving;
  base::Error result;
};

// The metrics server with user u and password p, answering "m 1" under "/metrics".
class MetricsServer : public Running {
 public:
  // The function given to `Running` may be called several times with different ports, so it builds
  // the settings and the handler afresh on each call.
  explicit MetricsServer(bool pprof)
      : Running([pprof](int64_t port) {
          v1::MetricsServerConfig cfg;
          cfg.Addr = "127.0.0.1";
          cfg.Port = port;
          cfg.User = "u";
          cfg.Password = "p";
          cfg.PprofEnable = pprof;
          auto handler = ph::HandlerFunc([](ph::ResponseWriter& w, const ph::Request&) {
            // the reader checks what arrives
            (void)w.Write(base::AsBytes(std::string_view("m 1\n")));
          });
          return NewMetricsServer(cfg, handler);
        }) {}
};

// The admin server with user u and password p and one route, "/api/x", behind authentication.
class AdminServer : public Running {
 public:
  AdminServer()
      : Running([](int64_t port) {
          v1::WebServerConfig cfg;
          cfg.Addr = "127.0.0.1";
          cfg.Port = port;
          cfg.User = "u";
          cfg.Password = "p";
          Server::Result made = NewServer(cfg);
          // No server means the port was taken: the result goes back as it is and `Running` tries
          // the next port. Otherwise the route is added here, before `Running` starts `Run`.
          if (made.server) {
            made.server->RouteRegister([](const RouterRegisterHelper& h) {
              h.Router->Handle("/api/x", h.AuthMiddleware->Middleware(ph::HandlerFunc(
                                             [](ph::ResponseWriter& w, const ph::Request&) {
                                               // the reader checks what arrives
                                               (void)w.Write(base::AsBytes(std::string_view("x")));
                                             })));
            });
          }
          return made;
        }) {}
};

// No request in the inner loop carries credentials. A status other than 401 from the table
// therefore proves that the size of the head was judged before authentication was reached.
TEST(Servers, HeadsBySizeAreAnsweredBeforeAuthentication) {
  AdminServer admin;
  MetricsServer metrics(false);
  ASSERT_NE(admin.server, nullptr);
  ASSERT_NE(metrics.server, nullptr);
  const std::string auth = "Authorization: Basic dTpw\r\n";
  const struct {
    const char* name;
    std::string addr, path;
  } servers[] = {
      {"admin", admin.server->Address(), "/api/x"},
      {"metrics", metrics.server->Address(), "/metrics"},
  };
  for (const auto& srv : servers) {
    for (const ph::testing::HeadSize& c : ph::testing::HeadSizes()) {
      // A head that is served is refused by the authentication, as it carries no credentials.
      std::string want = c.status == 0 ? "401" : std::to_string(c.status);
      std::string got = Get(srv.addr, srv.path, c.fields);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + want))
          << srv.name << ", " << c.name << ": " << got.substr(0, 200);
    }
    // An ordinary request with credentials must still succeed after all the refused heads, so they
    // have not stopped the server.
    EXPECT_TRUE(Get(srv.addr, srv.path, auth).starts_with("HTTP/1.1 200 OK")) << srv.name;
  }
}

// Each request carries valid credentials, so a 403 can come only from the cross-origin guard and
// not from a failed login. The first two rows and the last show what the guard must let through.
TEST(NewMetricsServer, RefusesOtherSitesOnFiguresAndProfiles) {
  MetricsServer m(true);
  ASSERT_NE(m.server, nullptr);
  const std::string addr = m.server->Address();
  const std::string own = "127.0.0.1:" + base::SplitHostPort(addr).port;
  const std::string auth = "Authorization: Basic dTpw\r\n";
  const struct {
    const char* name;
    std::string path, host, extra;
    int status;
  } cases[] = {
      {"a program", "/metrics", own, "", 200},
      {"the server's own page", "/metrics", own, "Origin: http://" + own + "\r\n", 200},
      {"a page of another site", "/metrics", own, "Origin: https://evil.example\r\n", 403},
      {"a page without origin", "/metrics", own, "Origin: null\r\n", 403},
      {"a cross-site fetch", "/metrics", own, "Sec-Fetch-Site: cross-site\r\n", 403},
      {"a same-site fetch", "/metrics", own, "Sec-Fetch-Site: same-site\r\n", 403},
      {"a name rebound to loopback", "/metrics", "evil.example:" + base::SplitHostPort(addr).port,
       "", 403},
      {"a profile for another site", "/debug/pprof/heap", own, "Origin: https://evil.example\r\n",
       403},
      {"the index for another site", "/debug/pprof/", own, "Sec-Fetch-Site: cross-site\r\n", 403},
      {"health stays open", "/healthz", own, "Origin: https://evil.example\r\n", 200},
  };
  for (const auto& c : cases) {
    // Written out instead of going through `Get`, which fixes the Host header. The connection goes
    // to the loopback address in every row; only the Host text changes.
    std::string got = RoundTrip(addr, "GET " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                                          c.extra + auth + "Connection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << ": " << got;
  }
}

TEST(NewMetricsServer, HealthWithoutAuthAndTheRestBehindIt) {
  MetricsServer m(true);
  ASSERT_NE(m.server, nullptr);
  const std::string addr = m.server->Address();
  const std::string auth = "Authorization: Basic dTpw\r\n";
  EXPECT_TRUE(Get(addr, "/healthz").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Get(addr, "/metrics").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  std::string metrics = Get(addr, "/metrics", auth);
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\n")) << metrics;
  // The body must follow the blank line directly and end the answer, which also rules out chunked
  // encoding, where size lines would surround "m 1".
  EXPECT_TRUE(metrics.ends_with("\r\n\r\nm 1\n")) << metrics;
  EXPECT_TRUE(Get(addr, "/debug/pprof/", auth).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Get(addr, "/debug/pprof/tasks", auth).starts_with("HTTP/1.1 200 OK\r\n"));
  // The metrics server has no command-line route.
  EXPECT_TRUE(Get(addr, "/debug/pprof/cmdline", auth).starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(Get(addr, "/debug/pprof/heap").starts_with("HTTP/1.1 401"));

  (void)m.server->Close();  // nothing to do if closing fails
  // Joining makes sure that the task has stored what `Run` returned before the next line reads it.
  m.serving.Join();
  EXPECT_EQ(m.result, ph::kErrServerClosed);
}

// `Running` has already started the task, so `Close` may arrive before `Run` begins or while it
// serves. The port has to be free after the join in either order.
TEST(Server, CloseBeforeRunReleasesThePort) {
  MetricsServer m(false);
  ASSERT_NE(m.server, nullptr);
  std::string addr = m.server->Address();
  (void)m.server->Close();  // nothing to do if closing fails
  m.serving.Join();
  base::ListenResult again = base::ListenTCP(addr);
  EXPECT_FALSE(again.err) << again.err.Text();
}

TEST(Assets, EmptyFileSystemHasNoFiles) {
  assets::Load("");
  ph::OpenResult r = assets::FileSystem()->Open("/index.html");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, ph::kErrNotExist));
  EXPECT_EQ(r.err.Text(), "open /index.html: file does not exist");
  // Method and path are enough for the file server, and the recorder keeps status and body, so no
  // connection is needed.
  ph::Request req;
  req.method = "GET";
  req.path = "/favicon.ico";
  ph::ResponseRecorder w;
  ph::FileServer(assets::FileSystem())->ServeHTTP(w, req);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(Assets, ServeRegularFilesOnly) {
  std::string dir = base::testutil::MakeTempDir("assets-");
  { std::ofstream(dir + "/a.txt") << "file a"; }
  std::vector<std::string> refused;
#if defined(_WIN32)
  // Device names: taken as themselves they open the console or the null device.
  refused = {"/NUL", "/CON", "/con"};
#else
  // Opening a FIFO for reading blocks until a writer appears, so a file server that opened it
  // plainly would never answer. The link covers a device reached through a name inside the
  // directory.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/null").c_str()), 0);
  refused = {"/fifo", "/null"};
#endif
  assets::Load(dir);
  ph::HandlerPtr files = ph::FileServer(assets::FileSystem());
  auto serve = [&](const std::string& path) {
    // On a task of its own, so that an answer that never comes fails the test.
    auto w = std::make_shared<ph::ResponseRecorder>();
    base::DoneSignal done;
    // Everything is captured by value: if the wait below times out, the detached task goes on with
    // its own references instead of using locals that are gone.
    base::Go([files, w, path, done]() mutable {
      ph::Request req;
      req.method = "GET";
      req.path = path;
      files->ServeHTTP(*w, req);
      done.Close();
    }).Detach();
    EXPECT_TRUE(done.WaitFor(std::chrono::seconds(20))) << path << " is answered";
    // The status is read only once the task has signalled that it is done, as it may still be
    // writing otherwise. 0 is no HTTP status, so a timeout also fails the comparison.
    return done.WaitFor({}) ? w->status : 0;
  };
  EXPECT_EQ(serve("/a.txt"), 200);
  for (const std::string& path : refused) EXPECT_EQ(serve(path), 404) << path;
  // The shared file system is switched away from the directory before the directory is deleted.
  assets::Load("");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qev::util::http
