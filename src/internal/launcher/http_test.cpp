// The HTTP client against small servers of its own: redirects, time-outs, cancellation, proxies.
#include "internal/launcher/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/context.h"
#include "base/task.h"
#include "tools/fakeservice/http_server.h"

namespace qev::launcher {
namespace {

using fakeservice::Exchange;
using fakeservice::HTTPRequestData;
using fakeservice::HTTPServer;

// A server that records the requests it gets and answers through `answer`.
class Recorded {
 public:
  explicit Recorded(std::function<void(const HTTPRequestData&, Exchange&)> answer)
      : answer_(std::move(answer)) {
    EXPECT_FALSE(server_.Start("127.0.0.1:0", [this](const HTTPRequestData& r, Exchange& ex) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      answer_(r, ex);
    }));
  }
  std::string Port() const { return server_.Address().substr(server_.Address().rfind(':') + 1); }
  std::vector<HTTPRequestData> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Stop() { server_.Stop(); }

 private:
  std::function<void(const HTTPRequestData&, Exchange&)> answer_;
  HTTPServer server_;
  std::mutex mu_;
  std::vector<HTTPRequestData> requests_;
};

TEST(HTTPTest, WholeRequestWithHeadersAndBody) {
  Recorded server([](const HTTPRequestData& r, Exchange& ex) { ex.Reply(201, "made:" + r.body); });
  HTTPRequest req{"POST",
                  "http://127.0.0.1:" + server.Port() + "/p?x=1",
                  {{"Content-Type", "application/json"}, {"X-Extra", "v"}},
                  "{}",
                  std::chrono::seconds(5)};
  HTTPResponse resp = DoHTTP(req);
  ASSERT_FALSE(resp.err) << resp.err.Text();
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "made:{}");
  HTTPRequestData got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/p?x=1");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(got.headers["x-extra"], "v");
  EXPECT_EQ(got.headers.count("expect"), 0u);
}

TEST(HTTPTest, RedirectKeepsBearerOnlyOnTheSameHost) {
  Recorded target([](const HTTPRequestData&, Exchange& ex) { ex.Reply(200, "there"); });
  std::string origin_port;
  Recorded origin([&](const HTTPRequestData& r, Exchange& ex) {
    if (r.path == "/final") {
      ex.Reply(200, "here");
    } else if (r.path == "/same") {
      ex.Reply(302, "", {{"Location", "http://127.0.0.1:" + origin_port + "/final"}});
    } else {
      ex.Reply(302, "", {{"Location", "http://localhost:" + target.Port() + "/final"}});
    }
  });
  origin_port = origin.Port();
  struct Case {
    std::string path, body;
  } cases[] = {{"/same", "here"}, {"/other", "there"}};
  for (const Case& c : cases) {
    HTTPRequest req{"GET",
                    "http://127.0.0.1:" + origin_port + c.path,
                    {{"Authorization", "Bearer K"}},
                    std::nullopt,
                    std::chrono::seconds(5)};
    HTTPResponse resp = DoHTTP(req);
    ASSERT_FALSE(resp.err) << resp.err.Text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, c.body);
  }
  std::vector<HTTPRequestData> same = origin.requests();
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1].path, "/final");
  EXPECT_EQ(same[1].headers["authorization"], "Bearer K");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].headers.count("authorization"), 0u)
      << "the KEY never goes to another host";
}

TEST(HTTPTest, TimeoutCoversTheWholeRequest) {
  base::DoneSignal release;
  Recorded slow(
      [&](const HTTPRequestData&, Exchange&) { release.WaitFor(std::chrono::seconds(20)); });
  HTTPRequest req{"GET",
                  "http://127.0.0.1:" + slow.Port() + "/",
                  {},
                  std::nullopt,
                  std::chrono::milliseconds(200)};
  HTTPResponse resp = DoHTTP(req);
  EXPECT_TRUE(base::IsTimeout(resp.err)) << resp.err.Text();
  EXPECT_EQ(resp.err.Text().rfind("GET http://127.0.0.1:", 0), 0u) << resp.err.Text();
  release.Close();
}

TEST(HTTPTest, StreamArrivesAsWrittenAndEndsWithTheContext) {
  base::DoneSignal more, release;
  Recorded stream([&](const HTTPRequestData&, Exchange& ex) {
    ex.StartStream(200, "text/event-stream");
    ex.WriteBody("first");
    more.Wait();
    ex.WriteBody("second");
    release.WaitFor(std::chrono::seconds(20));
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  HTTPStreamResult opened =
      OpenHTTPStream(HTTPRequest{"GET", "http://127.0.0.1:" + stream.Port() + "/e"}, ctx);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  EXPECT_EQ(opened.stream->status(), 200);
  uint8_t buf[64];
  base::IoResult r = opened.stream->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "first");
  more.Close();
  r = opened.stream->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "second");
  base::Task canceller = base::Go([cancel = cancel] { cancel(); });
  r = opened.stream->Read(buf);
  canceller.Join();
  EXPECT_TRUE(base::Is(r.err, base::kErrCanceled)) << r.err.Text();
  release.Close();
}

TEST(HTTPTest, StreamStatusBeforeAnyBody) {
  Recorded quiet([](const HTTPRequestData&, Exchange& ex) {
    ex.StartStream(503, "text/plain");
    ex.WriteBody("busy");
  });
  HTTPStreamResult opened = OpenHTTPStream(
      HTTPRequest{"GET", "http://127.0.0.1:" + quiet.Port() + "/"}, base::Background());
  ASSERT_FALSE(opened.err);
  EXPECT_EQ(opened.stream->status(), 503);
}

TEST(HTTPTest, LoopbackBypassesTheEnvironmentsProxy) {
  Recorded server([](const HTTPRequestData&, Exchange& ex) { ex.Reply(200, "direct"); });
  // A proxy that refuses every connection: a request through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  HTTPResponse resp = DoHTTP(HTTPRequest{"GET", "http://127.0.0.1:" + server.Port() + "/"});
  HTTPResponse by_name = DoHTTP(HTTPRequest{"GET", "http://localhost:" + server.Port() + "/"});
  ::unsetenv("http_proxy");
  ASSERT_FALSE(resp.err) << resp.err.Text();
  EXPECT_EQ(resp.body, "direct");
  ASSERT_FALSE(by_name.err) << by_name.err.Text();
}

TEST(HTTPTest, FailuresBeforeAndDuringTheTransfer) {
  HTTPResponse bad = DoHTTP(HTTPRequest{"GET", "::not a url"});
  EXPECT_TRUE(base::Is(bad.err, kErrInvalidRequest));
  HTTPResponse refused = DoHTTP(HTTPRequest{"GET", "http://127.0.0.1:1/x"});
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(base::Is(refused.err, kErrInvalidRequest));
  EXPECT_EQ(refused.err.Text().rfind("GET http://127.0.0.1:1/x: ", 0), 0u) << refused.err.Text();
  HTTPResponse ftp = DoHTTP(HTTPRequest{"GET", "ftp://127.0.0.1:1/x"});
  EXPECT_TRUE(ftp.err) << "only http and https";
}

}  // namespace
}  // namespace qev::launcher
