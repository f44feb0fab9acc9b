#include "pkg/plugin/client/bridge.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/net.h"
#include "base/testutil/watchdog.h"
#include "pkg/plugin/client/worktest.h"
#include "platform/http/response.h"
#include "platform/http/testcases.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::plugin::client {
namespace {

namespace http = platform::http;
namespace testpeer = platform::tls::testpeer;
using testing::WorkConn;

// A local web service that keeps each request head and answers "ok", over TLS when asked.
class Origin {
 public:
  explicit Origin(bool tls) : tls_(tls) {}
  std::vector<std::string> heads() {
    base::MutexLock lock(mu_);
    return heads_;
  }
  std::string Addr() const { return server_.Addr(); }
  std::string LastHead() {
    auto h = heads();
    return h.empty() ? "" : h.back();
  }

 private:
  void Serve(base::ConnPtr c) {
    if (tls_) {
      const auto& pki = testpeer::TestPKI();
      c = platform::tls::Server(c, {{pki.server.cert_pem, pki.server.key_pem}, std::nullopt});
    }
    std::string head = testpeer::ReadRequestHead(*c);
    {
      base::MutexLock lock(mu_);
      heads_.push_back(head);
    }
    // the reader checks what arrives
    (void)base::WriteAll(
        *c, base::AsBytes(std::string_view(
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")));
    (void)c->Close();  // nothing to do if closing fails
  }
  const bool tls_;
  base::Mutex mu_;
  std::vector<std::string> heads_ GUARDED_BY(mu_);
  testpeer::LoopbackServer server_{[this](base::ConnPtr c) { Serve(std::move(c)); }};
};

// One request through `plugin`; over TLS with `sni` when the bridge ends TLS.
http::ResponseResult Ask(Plugin& plugin, bool tls, const std::string& request,
                         std::optional<base::TCPAddr> src = {}, std::string sni = "a.example") {
  WorkConn wc(plugin, {}, src);
  base::ConnPtr c = wc.client;
  if (tls) {
    auto session = platform::tls::Client(c, {.server_name = sni, .insecure_skip_verify = true});
    if (base::Error err = session->Handshake()) return {{}, {}, err};
    c = session;
  }
  if (base::Error err = base::WriteAll(*c, base::AsBytes(request)).err) return {{}, {}, err};
  return http::ReadResponse(*c, false);
}

std::shared_ptr<HTTPBridgePlugin> Make(BridgeSettings settings) {
  HTTPBridgePlugin::NewResult r = HTTPBridgePlugin::New(std::move(settings));
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.plugin;
}

TEST(HTTPBridge, ForwardingHeadersPerBridge) {
  Origin plain(false), secure(true);
  const std::string kReq =
      "GET /p?q=1 HTTP/1.1\r\nHost: a.example\r\nX-Forwarded-For: 198.51.100.1\r\n"
      "X-Forwarded-Proto: http\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n\r\n";
  const base::TCPAddr src = *base::ParseIPPort("203.0.113.7:4000");
  struct Case {
    std::string name, scheme;
    bool tls;
    Origin* origin;
    std::string xff, xfh, xfp;  // the forwarding headers the service gets ("" absent)
  } cases[] = {
      {"http2http", "http", false, &plain, "", "", ""},
      {"http2https", "https", false, &secure, "198.51.100.1", "", "http"},
      {"https2http", "http", true, &plain, "198.51.100.1, 203.0.113.7", "a.example", "https"},
      {"https2https", "https", true, &secure, "198.51.100.1, 203.0.113.7", "a.example", "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin =
        Make({.name = c.name, .scheme = c.scheme, .tls = c.tls, .localAddr = c.origin->Addr()});
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->Name(), c.name);
    http::ResponseResult r = Ask(*plugin, c.tls, kReq, src);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.body, "ok");
    std::string head = c.origin->LastHead();
    EXPECT_TRUE(head.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << head;
    EXPECT_EQ(testpeer::HeaderOf(head, "Host"), "a.example");
    EXPECT_EQ(testpeer::HeaderOf(head, "X-Forwarded-For"), c.xff);
    EXPECT_EQ(testpeer::HeaderOf(head, "X-Forwarded-Host"), c.xfh);
    EXPECT_EQ(testpeer::HeaderOf(head, "X-Forwarded-Proto"), c.xfp);
    EXPECT_EQ(testpeer::HeaderOf(head, "X-Hop"), "");
    (void)plugin->Close();  // nothing to do if closing fails
  }
}

TEST(HTTPBridge, HeadsBySizeAndRefusedShapesOnEveryBridge) {
  Origin plain(false), secure(true);
  struct Bridge {
    std::string name, scheme;
    bool tls;
    Origin* origin;
  } bridges[] = {
      {"http2http", "http", false, &plain},
      {"http2https", "https", false, &secure},
      {"https2http", "http", true, &plain},
      {"https2https", "https", true, &secure},
  };
  size_t served = 0;
  for (const Bridge& b : bridges) {
    SCOPED_TRACE(b.name);
    auto plugin =
        Make({.name = b.name, .scheme = b.scheme, .tls = b.tls, .localAddr = b.origin->Addr()});
    ASSERT_TRUE(plugin);
    for (const http::testing::HeadSize& c : http::testing::HeadSizes()) {
      SCOPED_TRACE(c.name);
      http::ResponseResult r =
          Ask(*plugin, b.tls, "GET / HTTP/1.1\r\nHost: a.example\r\n" + c.fields + "\r\n");
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.response.status, c.status == 0 ? 200 : c.status);
      if (c.status == 0) ++served;
    }
    for (const http::testing::RefusedShape& c : http::testing::RefusedShapes("/p", "a.example")) {
      SCOPED_TRACE(c.name);
      http::ResponseResult r = Ask(*plugin, b.tls, c.wire);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.response.status, c.status);
    }
    (void)plugin->Close();  // nothing to do if closing fails
  }
  // Only the requests that were served reached the service.
  EXPECT_EQ(plain.heads().size() + secure.heads().size(), served);
}

// Close returns only once every task of the bridge has ended: those of a connection still in its
// TLS handshake, and those of a connection whose request head is still arriving.
TEST(HTTPBridge, CloseWaitsForTheConnectionsItServes) {
  Origin origin(false);
  const std::string halfHead = "GET / HTTP/1.1\r\nHost: a.exa";
  const struct {
    const char* name;
    bool tls;
    bool handshake;  // the client completes its TLS handshake, then sends half a head
  } cases[] = {
      {"plain, half a head", false, false},
      {"TLS, no client hello", true, false},
      {"TLS, half a head", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tasksBefore = base::LiveTaskCount();
    auto plugin = Make({.name = c.tls ? "https2http" : "http2http",
                        .scheme = "http",
                        .tls = c.tls,
                        .localAddr = origin.Addr()});
    ASSERT_TRUE(plugin);
    testpeer::TCPPair pair = testpeer::ConnectTCP();
    // fails only when closed or without deadlines
    (void)pair.client->SetDeadline(base::Now() + std::chrono::seconds(30));
    plugin->Handle(base::Background(), {.Conn = pair.server, .UnderlyingConn = pair.server});
    base::ConnPtr client = pair.client;
    if (c.handshake) {
      auto session =
          platform::tls::Client(client, {.server_name = "a.example", .insecure_skip_verify = true});
      ASSERT_FALSE(session->Handshake());
      client = session;
    }
    if (!c.tls || c.handshake) {
      ASSERT_FALSE(base::WriteAll(*client, base::AsBytes(halfHead)).err);
    }
    (void)plugin->Close();  // nothing to do if closing fails
    EXPECT_EQ(base::LiveTaskCount(), tasksBefore) << "a task of the bridge outlived Close";
    uint8_t b;
    EXPECT_TRUE(client->Read({&b, 1}).err);
  }
}

// A local service that takes the request and never answers: the bridge's close ends the exchange,
// so the handler that waits on it returns and the close does not wait for ever.
TEST(HTTPBridge, CloseEndsAnExchangeWithASilentService) {
  testpeer::LoopbackServer silent([](base::ConnPtr c) {
    uint8_t buf[4096];
    while (!c->Read(buf).err) {
    }
  });
  const size_t tasksBefore = base::LiveTaskCount();
  auto plugin = Make({.name = "http2http", .scheme = "http", .localAddr = silent.Addr()});
  ASSERT_TRUE(plugin);
  testpeer::TCPPair pair = testpeer::ConnectTCP();
  // fails only when closed or without deadlines
  (void)pair.client->SetDeadline(base::Now() + base::testutil::kWatchdog);
  plugin->Handle(base::Background(), {.Conn = pair.server, .UnderlyingConn = pair.server});
  ASSERT_FALSE(
      base::WriteAll(*pair.client, base::AsBytes("GET / HTTP/1.1\r\nHost: a\r\n\r\n")).err);
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return silent.Accepted() == 1; },
                                        "the request reaching the local service"));
  (void)plugin->Close();  // nothing to do if closing fails
  EXPECT_EQ(base::LiveTaskCount(), tasksBefore) << "a task of the bridge outlived Close";
}

TEST(HTTPBridge, RewritesAndFailures) {
  Origin origin(false);
  auto plugin = Make({.name = "https2http",
                      .scheme = "http",
                      .tls = true,
                      .localAddr = origin.Addr(),
                      .hostHeaderRewrite = "local.test",
                      .setHeaders = {{"x-forwarded-for", "10.0.0.1"}}});
  const std::string req = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
  http::ResponseResult r = Ask(*plugin, true, req, *base::ParseIPPort("203.0.113.7:1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string head = origin.LastHead();
  EXPECT_EQ(testpeer::HeaderOf(head, "Host"), "local.test");
  EXPECT_EQ(testpeer::HeaderOf(head, "X-Forwarded-For"), "10.0.0.1");
  EXPECT_NE(head.find("\r\nX-Forwarded-For: 10.0.0.1\r\n"), std::string::npos) << head;

  // The TLS server name must name the Host (canonical forms compared).
  struct Case {
    std::string sni, host;
    int status;
  } cases[] = {
      {"a.example", "b.example", 421},
      {"a.example", "A.example:443", 200},
      {"a.example", "a.example.", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni + " " + c.host);
    r = Ask(*plugin, true, "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", {}, c.sni);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status);
    if (c.status == 421) {
      EXPECT_EQ(r.response.body, "");
    }
  }
  (void)plugin->Close();  // nothing to do if closing fails

  auto closed = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(closed.err);
  std::string down = closed.listener->Addr().String();
  (void)closed.listener->Close();  // nothing to do if closing fails
  auto broken = Make({.name = "http2http", .scheme = "http", .localAddr = down});
  r = Ask(*broken, false, req);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.status, 502);
  (void)broken->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::plugin::client
