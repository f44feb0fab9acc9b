#include "pkg/util/http/server.h"

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "base/bytes.h"
#include "base/net.h"
#include "base/task.h"
#include "platform/http/fileserver.h"
#include "platform/http/recorder.h"

namespace qev::util::http {
namespace {

namespace ph = platform::http;
namespace v1 = config::v1;

// Sends one request over a new connection and gives the whole answer.
std::string RoundTrip(const std::string& addr, const std::string& request) {
  base::ConnResult c = base::DialTCP(addr);
  if (c.err) return "dial: " + c.err.Text();
  c.conn->SetDeadline(base::Now() + std::chrono::seconds(20));
  base::WriteAll(*c.conn, base::AsBytes(request));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    base::IoResult r = c.conn->Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  c.conn->Close();
  return out;
}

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
    metrics.PprofEnable = true;
    EXPECT_NE(NewMetricsServer(metrics, nullptr).err.Text().find("metricsServer: refusing"),
              std::string::npos);
  }
}

TEST(NewMetricsServer, PortZeroBuildsNothingAndATakenPortFails) {
  v1::MetricsServerConfig cfg;
  cfg.Addr = "127.0.0.1";
  Server::Result none = NewMetricsServer(cfg, nullptr);
  EXPECT_EQ(none.server, nullptr);
  EXPECT_FALSE(none.err);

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

// A metrics server on a free loopback port with user u and password p, serving on a task.
class MetricsServer {
 public:
  explicit MetricsServer(bool pprof) {
    v1::MetricsServerConfig cfg;
    cfg.Addr = "127.0.0.1";
    cfg.User = "u";
    cfg.Password = "p";
    cfg.PprofEnable = pprof;
    // Port 0 means off, so the test takes a free port and tries again if another takes it.
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      base::ListenResult probe = base::ListenTCP("127.0.0.1:0");
      EXPECT_FALSE(probe.err);
      cfg.Port = probe.listener->Addr().Endpoint()->port;
      probe.listener->Close();
      auto handler = ph::HandlerFunc([](ph::ResponseWriter& w, const ph::Request&) {
        w.Write(base::AsBytes(std::string_view("m 1\n")));
      });
      server = NewMetricsServer(cfg, handler).server;
    }
    EXPECT_NE(server, nullptr);
    if (server) serving = base::Go([this] { result = server->Run(); });
  }
  ~MetricsServer() {
    if (server) server->Close();
    if (serving.Joinable()) serving.Join();
  }
  std::shared_ptr<Server> server;
  base::Task serving;
  base::Error result;
};

TEST(NewMetricsServer, HealthWithoutAuthAndTheRestBehindIt) {
  MetricsServer m(true);
  ASSERT_NE(m.server, nullptr);
  const std::string addr = m.server->Address();
  const std::string auth = "Authorization: Basic dTpw\r\n";
  EXPECT_TRUE(Get(addr, "/healthz").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Get(addr, "/metrics").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  std::string metrics = Get(addr, "/metrics", auth);
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\n")) << metrics;
  EXPECT_TRUE(metrics.ends_with("\r\n\r\nm 1\n")) << metrics;
  EXPECT_TRUE(Get(addr, "/debug/pprof/", auth).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Get(addr, "/debug/pprof/tasks", auth).starts_with("HTTP/1.1 200 OK\r\n"));
  // The metrics server has no command-line route.
  EXPECT_TRUE(Get(addr, "/debug/pprof/cmdline", auth).starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(Get(addr, "/debug/pprof/heap").starts_with("HTTP/1.1 401"));

  m.server->Close();
  m.serving.Join();
  EXPECT_EQ(m.result, ph::kErrServerClosed);
}

TEST(Server, CloseBeforeRunReleasesThePort) {
  MetricsServer m(false);
  ASSERT_NE(m.server, nullptr);
  std::string addr = m.server->Address();
  m.server->Close();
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
  ph::Request req;
  req.method = "GET";
  req.path = "/favicon.ico";
  ph::ResponseRecorder w;
  ph::FileServer(assets::FileSystem())->ServeHTTP(w, req);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace qev::util::http
