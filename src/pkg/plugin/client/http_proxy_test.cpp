#include "pkg/plugin/client/http_proxy.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/json/base64.h"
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

std::string Basic(std::string_view cred) {
  std::string out = "Basic ";
  base::json::AppendBase64(out, base::AsBytes(cred));
  return out;
}

// A web service that keeps each request head and answers with a chunked body of three chunks
// and a hop-by-hop header that must not be passed on.
class Origin {
 public:
  std::vector<std::string> heads() {
    base::MutexLock lock(mu_);
    return heads_;
  }
  std::string Addr() const { return server_.Addr(); }

 private:
  void Serve(base::ConnPtr c) {
    std::string head = testpeer::ReadRequestHead(*c);
    {
      base::MutexLock lock(mu_);
      heads_.push_back(head);
    }
    std::string_view answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nKeep-Alive: timeout=5\r\n"
        "X-Origin: yes\r\n\r\n5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n";
    (void)base::WriteAll(*c, base::AsBytes(answer));  // the reader checks what arrives
    (void)c->Close();                                 // nothing to do if closing fails
  }
  base::Mutex mu_;
  std::vector<std::string> heads_ GUARDED_BY(mu_);
  testpeer::LoopbackServer server_{[this](base::ConnPtr c) { Serve(std::move(c)); }};
};

class HTTPProxyTest : public ::testing::Test {
 protected:
  void Make(std::string user = "", std::string password = "") {
    config::v1::HTTPProxyPluginOptions opts;
    opts.HTTPUser = std::move(user);
    opts.HTTPPassword = std::move(password);
    plugin_ = NewHTTPProxyForTest(opts, &clock_);
  }
  void TearDown() override {
    if (plugin_) (void)plugin_->Close();  // nothing to do if closing fails
  }
  // Sends `request` on a new work connection and reads one answer.
  http::ResponseResult Ask(std::string_view request, bool to_connect = false) {
    WorkConn wc(*plugin_);
    EXPECT_FALSE(base::WriteAll(*wc.client, base::AsBytes(request)).err);
    return http::ReadResponse(*wc.client, to_connect);
  }

  base::FakeClock clock_;
  std::shared_ptr<HTTPProxy> plugin_;
  Origin origin_;
};

TEST_F(HTTPProxyTest, ForwardsPlainRequestsAndReframesTheAnswer) {
  Make();
  std::string req = "GET http://" + origin_.Addr() + "/p?q=1 HTTP/1.1\r\nHost: " + origin_.Addr() +
                    "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n"
                    "Upgrade: h2c\r\nTE: trailers\r\nX-Keep: 1\r\n\r\n";
  http::ResponseResult r = Ask(req);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "hello world");
  EXPECT_EQ(r.response.Header("X-Origin"), "yes");
  EXPECT_EQ(r.response.Header("Keep-Alive"), "");
  ASSERT_EQ(origin_.heads().size(), 1u);
  const std::string head = origin_.heads()[0];
  EXPECT_TRUE(head.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(testpeer::HeaderOf(head, "X-Keep"), "1");
  for (const char* gone : {"Proxy-Connection", "Proxy-Authorization", "Upgrade", "TE"}) {
    EXPECT_EQ(head.find(std::string("\r\n") + gone + ":"), std::string::npos) << gone;
  }
}

// An origin that takes a forwarded request and never answers: the proxy's close ends the
// exchange, so its handler returns and the close does not wait for ever.
TEST_F(HTTPProxyTest, CloseEndsExchangesWithASilentOrigin) {
  testpeer::LoopbackServer silent([](base::ConnPtr c) {
    uint8_t buf[4096];
    while (!c->Read(buf).err) {
    }
  });
  const size_t tasksBefore = base::LiveTaskCount();
  Make();
  WorkConn wc(*plugin_);
  std::string req = "GET http://" + silent.Addr() + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(req)).err);
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return silent.Accepted() == 1; },
                                        "the request reaching the origin"));
  (void)plugin_->Close();  // nothing to do if closing fails
  plugin_.reset();
  // The public side is hung up on, after the failed exchange's answer when it came first.
  uint8_t buf[512];
  base::IoResult r;
  while (!(r = wc.client->Read(buf)).err) {
  }
  EXPECT_FALSE(base::IsTimeout(r.err)) << r.err.Text();
  EXPECT_TRUE(base::testutil::WaitUntil([&] { return base::LiveTaskCount() == tasksBefore; },
                                        "the proxy's exchange ending after its close"));
}

// A CONNECT tunnel already joined runs on its work connection's task: the plugin's close leaves
// it carrying bytes both ways until one side ends it.
TEST_F(HTTPProxyTest, CloseLeavesAJoinedTunnelRunning) {
  testpeer::LoopbackServer echo([](base::ConnPtr c) { testpeer::Echo(*c); });
  Make();
  auto wc = std::make_unique<WorkConn>(*plugin_);
  std::string req = "CONNECT " + echo.Addr() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(base::WriteAll(*wc->client, base::AsBytes(req)).err);
  http::ResponseResult r = http::ReadResponse(*wc->client, true);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.response.status, 200);
  wc->ExpectEcho("before");
  (void)plugin_->Close();  // nothing to do if closing fails
  wc->ExpectEcho("after the plugin's close");
  EXPECT_FALSE(wc->done);
  wc.reset();  // the public side ends the tunnel; the handler returns
}

TEST_F(HTTPProxyTest, BarePathCannotBeForwarded) {
  Make();
  http::ResponseResult r = Ask("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.status, 500);
  EXPECT_EQ(r.response.body, "unsupported protocol scheme \"\"\n");
}

TEST_F(HTTPProxyTest, ConnectTunnelsAnyCaseAndKeepsPipelinedBytes) {
  Make();
  testpeer::LoopbackServer echo([](base::ConnPtr c) { testpeer::Echo(*c); });
  WorkConn wc(*plugin_);
  std::string req =
      "connect " + echo.Addr() + " HTTP/1.1\r\nHost: " + echo.Addr() + "\r\n\r\nearly";
  ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(req)).err);
  std::string want = "HTTP/1.1 200 OK\r\n\r\nearly";
  std::string got(want.size(), '\0');
  ASSERT_FALSE(
      base::ReadFull(*wc.client, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).err);
  EXPECT_EQ(got, want);
  wc.ExpectEcho("late");
}

TEST_F(HTTPProxyTest, Credentials) {
  Make("u", "p");
  testpeer::LoopbackServer echo([](base::ConnPtr c) { testpeer::Echo(*c); });
  std::string connect = "CONNECT " + echo.Addr() + " HTTP/1.1\r\nHost: " + echo.Addr() + "\r\n";
  struct Case {
    const char* name;
    std::string auth;  // the Proxy-Authorization line, or empty
    int status;
    bool delayed;
  } cases[] = {
      {"none", "", 407, false},
      {"not base64", "Proxy-Authorization: Basic %%%\r\n", 407, false},
      {"no scheme word", "Proxy-Authorization: " + Basic("u:p").substr(6) + "\r\n", 407, false},
      {"wrong password", "Proxy-Authorization: " + Basic("u:x") + "\r\n", 407, true},
      {"any scheme word", "Proxy-Authorization: Anything " + Basic("u:p").substr(6) + "\r\n", 200,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkConn wc(*plugin_);
    ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(connect + c.auth + "\r\n")).err);
    if (c.delayed) {
      ASSERT_TRUE(clock_.BlockUntilWaiters(1)) << "the failure delay";
      clock_.Advance(kAuthFailDelay);
    }
    http::ResponseResult r = http::ReadResponse(*wc.client, true);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status);
    if (c.status == 407) {
      EXPECT_EQ(r.response.Header("Proxy-Authenticate"), "Basic");
      EXPECT_EQ(r.response.Header("Connection"), "close");
      wc.ExpectClosed();
    }
  }
  // Plain requests answer 407 through the HTTP server, and the connection stays usable.
  WorkConn wc(*plugin_);
  std::string get = "GET http://" + origin_.Addr() + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(get)).err);
  http::ResponseResult r = http::ReadResponse(*wc.client, false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.response.status, 407);
  get = "GET http://" + origin_.Addr() +
        "/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + Basic("u:p") + "\r\n\r\n";
  ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(get)).err);
  r = http::ReadResponse(*wc.client, false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.response.body, "hello world");
}

TEST_F(HTTPProxyTest, HeadsBySizeOnPlainRequestsAndConnect) {
  Make();
  testpeer::LoopbackServer echo([](base::ConnPtr c) { testpeer::Echo(*c); });
  size_t served = 0;
  for (const http::testing::HeadSize& c : http::testing::HeadSizes()) {
    SCOPED_TRACE(c.name);
    // A plain request is forwarded, or refused before anything is sent on.
    http::ResponseResult r =
        Ask("GET http://" + origin_.Addr() + "/ HTTP/1.1\r\nHost: " + origin_.Addr() + "\r\n" +
            c.fields + "\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status == 0 ? 200 : c.status);
    if (c.status == 0) ++served;
    // A CONNECT is tunnelled, or answered and closed: its 4 KiB buffer does not bound the head.
    WorkConn wc(*plugin_);
    std::string connect = "CONNECT " + echo.Addr() + " HTTP/1.1\r\nHost: " + echo.Addr() + "\r\n";
    // the reader checks what arrives
    (void)base::WriteAll(*wc.client, base::AsBytes(connect + c.fields + "\r\n"));
    r = http::ReadResponse(*wc.client, true);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status == 0 ? 200 : c.status);
    if (c.status == 0) {
      wc.ExpectEcho("through");
    } else {
      wc.ExpectClosed();
    }
  }
  EXPECT_EQ(origin_.heads().size(), served);

  // A CONNECT head that is no HTTP is answered 400.
  http::ResponseResult bad = Ask("CONNECT " + echo.Addr() + " HTTP/9x\r\n\r\n", true);
  ASSERT_FALSE(bad.err) << bad.err.Text();
  EXPECT_EQ(bad.response.status, 400);
}

TEST_F(HTTPProxyTest, PlainRequestsThatHTTP11RefusesNeverReachTheOrigin) {
  Make();
  for (const http::testing::RefusedShape& c :
       http::testing::RefusedShapes("http://" + origin_.Addr() + "/p", origin_.Addr())) {
    SCOPED_TRACE(c.name);
    http::ResponseResult r = Ask(c.wire);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status);
  }
  EXPECT_TRUE(origin_.heads().empty());
}

TEST_F(HTTPProxyTest, AnswersWithFieldsTooLongToStoreEndOnlyTheirRequest) {
  Make();
  // A web service anywhere may answer with a field longer than the parser stores, in the head
  // or in the trailer of a chunked body.
  testpeer::LoopbackServer origin([](base::ConnPtr c) {
    std::string head = testpeer::ReadRequestHead(*c);
    std::string big(70 * 1024, 'b');
    std::string answer =
        head.starts_with("GET /head ")
            ? "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n"
            : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big +
                  "\r\n\r\n";
    (void)base::WriteAll(*c, base::AsBytes(answer));  // the reader checks what arrives
    (void)c->Close();                                 // nothing to do if closing fails
  });
  http::ResponseResult r = Ask("GET http://" + origin.Addr() + "/head HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.status, 500);
  EXPECT_EQ(r.response.body, "malformed HTTP response: header limit exceeded\n");
  r = Ask("GET http://" + origin.Addr() + "/trailer HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "ok");
}

TEST_F(HTTPProxyTest, ShortSniffAndClose) {
  Make();
  {
    WorkConn wc(*plugin_);
    ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(std::string_view("GET"))).err);
    (void)wc.client->Close();  // nothing to do if closing fails
    ASSERT_TRUE(base::testutil::WaitUntil([&] { return wc.done.load(); }, "Handle returns"));
  }
  // Connections queued for the server when the plugin closes are closed with it.
  (void)plugin_->Close();  // nothing to do if closing fails
  WorkConn late(*plugin_);
  ASSERT_FALSE(
      base::WriteAll(*late.client, base::AsBytes(std::string_view("GET / HTTP/1.1\r\n"))).err);
  late.ExpectClosed();
}

}  // namespace
}  // namespace qev::plugin::client
