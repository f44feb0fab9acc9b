// The HTTP client against small servers of its own: redirects, time-outs, cancellation, proxies.
#include "internal/launcher/http.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/context.h"
#include "base/task.h"
#include "base/testutil/env.h"
#include "platform/http/client_limits.h"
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
    // Port 0 lets the system pick a free port, so servers of one test do not collide; Port() reads
    // back which one it was.
    EXPECT_FALSE(server_.Start("127.0.0.1:0", [this](const HTTPRequestData& r, Exchange& ex) {
      {
        base::MutexLock lock(mu_);
        requests_.push_back(r);
      }
      // Called with the lock released: some answers block on a signal for seconds, and requests()
      // must not wait for them.
      answer_(r, ex);
    }));
  }
  std::string Port() const { return server_.Address().substr(server_.Address().rfind(':') + 1); }
  // A copy in order of arrival, so the caller can look through it without the lock while the
  // server goes on recording.
  std::vector<HTTPRequestData> requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }
  void Stop() { server_.Stop(); }

 private:
  std::function<void(const HTTPRequestData&, Exchange&)> answer_;
  HTTPServer server_;
  base::Mutex mu_;
  std::vector<HTTPRequestData> requests_ GUARDED_BY(mu_);
};

TEST(HTTPTest, WholeRequestWithHeadersAndBody) {
  // the client may be gone
  Recorded server(
      [](const HTTPRequestData& r, Exchange& ex) { (void)ex.Reply(201, "made:" + r.body); });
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
  // The client lists "Expect:" without a value, which makes libcurl leave that header out.
  EXPECT_EQ(got.headers.count("expect"), 0u);
}

// Two servers on one host but different ports count as two origins. Each case sends the same four
// headers and checks which of them the last hop still carries.
TEST(HTTPTest, RedirectsCarryCredentialsOnlyToTheOwnOrigin) {
  // the client may be gone
  Recorded target(
      [](const HTTPRequestData& r, Exchange& ex) { (void)ex.Reply(200, "there:" + r.body); });
  // The handler needs its own server's port, known only after the start, so it captures this
  // string by reference. It has to be filled before the first request.
  std::string origin_port;
  Recorded origin([&](const HTTPRequestData& r, Exchange& ex) {
    std::string self = "http://127.0.0.1:" + origin_port;
    std::string other = "http://127.0.0.1:" + target.Port();
    if (r.path == "/final") {
      (void)ex.Reply(200, "here:" + r.body);  // the client may be gone
    } else if (r.path == "/same") {
      (void)ex.Reply(302, "", {{"Location", self + "/final"}});  // the client may be gone
    } else if (r.path == "/see-other") {
      (void)ex.Reply(303, "", {{"Location", self + "/final"}});  // the client may be gone
    } else if (r.path == "/temporary") {
      (void)ex.Reply(307, "", {{"Location", other + "/final"}});  // the client may be gone
    } else {
      (void)ex.Reply(302, "", {{"Location", other + "/final"}});  // the client may be gone
    }
  });
  origin_port = origin.Port();
  // The echoed body shows what became of the request's own. A 303 turns POST into GET and drops
  // "{}", leaving "here:"; a 307 keeps method and body even towards the other origin, giving
  // "there:{}".
  struct Case {
    std::string method, path, answer;
    std::string method_after;  // of the request that answered
    bool own_origin;
  } cases[] = {
      {"GET", "/same", "here:", "GET", true},
      {"GET", "/other", "there:", "GET", false},
      {"POST", "/see-other", "here:", "GET", true},
      {"POST", "/temporary", "there:{}", "POST", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HTTPRequest req{c.method,
                    "http://127.0.0.1:" + origin_port + c.path,
                    {{"Authorization", "Bearer K"},
                     {"X-App-Verification", "app-token"},
                     {"Accept", "text/plain"},
                     {"Content-Type", "application/json"}},
                    c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                    std::chrono::seconds(5)};
    HTTPResponse resp = DoHTTP(req);
    ASSERT_FALSE(resp.err) << resp.err.Text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, c.answer);
    // The origin records both hops of a same-origin redirect, so the last entry is the request to
    // /final and not the redirected one.
    HTTPRequestData got = c.own_origin ? origin.requests().back() : target.requests().back();
    EXPECT_EQ(got.method, c.method_after);
    EXPECT_EQ(got.headers["accept"], "text/plain");
    EXPECT_EQ(got.headers.count("authorization"), c.own_origin ? 1u : 0u)
        << "the KEY goes to the request's own origin only";
    EXPECT_EQ(got.headers.count("x-app-verification"), c.own_origin ? 1u : 0u)
        << "the app token goes to the request's own origin only";
    // Depends on the method and not on the origin: /see-other goes from POST to GET and loses the
    // type, while /temporary stays POST and keeps it across origins. The GET cases keep it too, as
    // their method does not change.
    EXPECT_EQ(got.headers.count("content-type"), c.method == c.method_after ? 1u : 0u)
        << "a body turned into none loses its type";
  }
}

TEST(HTTPTest, RedirectRules) {
  namespace phttp = platform::http;
  EXPECT_TRUE(base::Is(phttp::CheckRedirect("https://api.example/a", "http://api.example/b"),
                       phttp::kErrInsecureRedirect));
  // Moving up from http to https is allowed; only the downgrade above is refused.
  EXPECT_FALSE(phttp::CheckRedirect("http://api.example/a", "https://api.example/b"));
  EXPECT_TRUE(phttp::CheckRedirect("https://api.example/a", "ftp://api.example/b"));
  // Host names compare without regard to case, and a missing port equals the scheme's default, 443
  // here.
  EXPECT_TRUE(phttp::SameOrigin("https://API.example/a", "https://api.example:443/b"));
  EXPECT_FALSE(phttp::SameOrigin("https://api.example/a", "http://api.example/a"));
  EXPECT_FALSE(phttp::SameOrigin("https://api.example/a", "https://api.example:8443/a"));
  EXPECT_FALSE(phttp::SameOrigin("https://api.example/a", "https://evil.example/a"));

  // A loop of redirects ends after ten of them.
  std::atomic<int> hits{0};
  std::string port;
  Recorded loop([&](const HTTPRequestData&, Exchange& ex) {
    hits++;
    // the client may be gone
    (void)ex.Reply(302, "", {{"Location", "http://127.0.0.1:" + port + "/again"}});
  });
  port = loop.Port();
  HTTPResponse resp = DoHTTP(HTTPRequest{"GET", "http://127.0.0.1:" + port + "/"});
  EXPECT_TRUE(base::Is(resp.err, phttp::kErrTooManyRedirects)) << resp.err.Text();
  // The first request plus ten followed redirects. The eleventh answer is a redirect as well, but
  // by then the count has reached the limit and no further request is sent.
  EXPECT_EQ(hits.load(), 11);
}

TEST(HTTPTest, EndlessAndTricklingBodiesEndWithinTheirLimits) {
  // Declared before the server, so it is destroyed after the server whose handler refers to it.
  base::DoneSignal release;
  Recorded hostile([&](const HTTPRequestData& r, Exchange& ex) {
    // the client may be gone
    (void)ex.StartStream(r.path == "/stream-error" ? 503 : 200, "application/json");
    if (r.path == "/endless") {
      std::string chunk(64 * 1024, 'x');
      // Ends when a write fails, as it does once the client has dropped the connection. Sixteen
      // chunks make exactly 1 MiB, the most the client keeps, so going past that ends the
      // transfer.
      while (!ex.WriteBody(chunk)) {
      }
      return;
    }
    // One byte about every 50 ms, so the connection is never idle for long and the body never ends
    // by itself.
    while (!ex.WriteBody("x") && !release.WaitFor(std::chrono::milliseconds(50))) {
    }
  });
  std::string base = "http://127.0.0.1:" + hostile.Port();
  HTTPResponse endless = DoHTTP(HTTPRequest{"GET", base + "/endless"});
  EXPECT_TRUE(base::Is(endless.err, platform::http::kErrBodyTooLong)) << endless.err.Text();
  EXPECT_EQ(endless.body, "");

  // Bytes keep coming throughout the 300 ms, so a limit on idle time would not fire; only one on
  // the whole request ends this.
  HTTPResponse trickle = DoHTTP(
      HTTPRequest{"GET", base + "/trickle", {}, std::nullopt, std::chrono::milliseconds(300)});
  EXPECT_TRUE(base::IsTimeout(trickle.err)) << trickle.err.Text();

  // A stream's error body: the first bytes, within the error-body time limit.
  HTTPStreamResult opened =
      OpenHTTPStream(HTTPRequest{"GET", base + "/stream-error"}, base::Background());
  ASSERT_FALSE(opened.err) << opened.err.Text();
  EXPECT_EQ(opened.stream->status(), 503);
  // The body has no end, so this runs until the error-body time limit. At one byte per 50 ms, 5 s
  // bring roughly 100 bytes, far below the size cap; this step therefore takes seconds.
  std::string body = ReadErrorBody(*opened.stream);
  EXPECT_FALSE(body.empty());
  EXPECT_LE(body.size(), kErrorBodyRead);
  release.Close();
}

TEST(HTTPTest, TimeoutCoversTheWholeRequest) {
  base::DoneSignal release;
  // Sends nothing before `release` closes, so the client times out while still waiting for
  // headers. The 20 s only bound the handler's wait should the test stop early.
  Recorded slow(
      [&](const HTTPRequestData&, Exchange&) { release.WaitFor(std::chrono::seconds(20)); });
  HTTPRequest req{"GET",
                  "http://127.0.0.1:" + slow.Port() + "/",
                  {},
                  std::nullopt,
                  std::chrono::milliseconds(200)};
  HTTPResponse resp = DoHTTP(req);
  EXPECT_TRUE(base::IsTimeout(resp.err)) << resp.err.Text();
  // `rfind` with position 0 matches at the start only, which makes this a test for the prefix.
  EXPECT_EQ(resp.err.Text().rfind("GET http://127.0.0.1:", 0), 0u) << resp.err.Text();
  release.Close();
}

TEST(HTTPTest, StreamArrivesAsWrittenAndEndsWithTheContext) {
  // `more` holds back the second write until the first has been read, so the two cannot arrive as
  // one; `release` then keeps the body open, so the last read finds neither bytes nor an end.
  base::DoneSignal more, release;
  Recorded stream([&](const HTTPRequestData&, Exchange& ex) {
    (void)ex.StartStream(200, "text/event-stream");  // the client may be gone
    (void)ex.WriteBody("first");                     // the reader checks what arrives
    more.Wait();
    (void)ex.WriteBody("second");  // the reader checks what arrives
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
  // Cancels from another task, either before the read starts or while it waits. Both orders give
  // the same error: each round checks the context first, and the watcher task wakes a pending
  // poll.
  base::Task canceller = base::Go([cancel = cancel] { cancel(); });
  r = opened.stream->Read(buf);
  canceller.Join();
  // The context's error is wrapped with the method and URL, so it is matched with Is and not
  // compared directly.
  EXPECT_TRUE(base::Is(r.err, base::kErrCanceled)) << r.err.Text();
  release.Close();
}

TEST(HTTPTest, StreamStatusBeforeAnyBody) {
  Recorded quiet([](const HTTPRequestData&, Exchange& ex) {
    (void)ex.StartStream(503, "text/plain");  // the client may be gone
    (void)ex.WriteBody("busy");               // the reader checks what arrives
  });
  HTTPStreamResult opened = OpenHTTPStream(
      HTTPRequest{"GET", "http://127.0.0.1:" + quiet.Port() + "/"}, base::Background());
  ASSERT_FALSE(opened.err);
  // Known as soon as the stream is open, without a Read; the body is left unread.
  EXPECT_EQ(opened.stream->status(), 503);
}

TEST(HTTPTest, LoopbackBypassesTheEnvironmentsProxy) {
  // the client may be gone
  Recorded server([](const HTTPRequestData&, Exchange& ex) { (void)ex.Reply(200, "direct"); });
  // A proxy that refuses every connection: a request through it would fail.
  base::testutil::SetEnv("http_proxy", "http://127.0.0.1:1");
  // The two requests take different branches of the loopback check: this host parses as an IP
  // address, the next is matched by name.
  HTTPResponse resp = DoHTTP(HTTPRequest{"GET", "http://127.0.0.1:" + server.Port() + "/"});
  HTTPResponse by_name = DoHTTP(HTTPRequest{"GET", "http://localhost:" + server.Port() + "/"});
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would let
  // the proxy setting reach later tests.
  base::testutil::UnsetEnv("http_proxy");
  ASSERT_FALSE(resp.err) << resp.err.Text();
  EXPECT_EQ(resp.body, "direct");
  ASSERT_FALSE(by_name.err) << by_name.err.Text();
}

TEST(HTTPTest, FailuresBeforeAndDuringTheTransfer) {
  // Refused by the URL check, before a transfer is made.
  HTTPResponse bad = DoHTTP(HTTPRequest{"GET", "::not a url"});
  EXPECT_TRUE(base::Is(bad.err, kErrInvalidRequest));
  HTTPResponse refused = DoHTTP(HTTPRequest{"GET", "http://127.0.0.1:1/x"});
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(base::Is(refused.err, kErrInvalidRequest));
  // A transport failure names the method and URL first; the reason after them is libcurl's wording
  // and is not checked.
  EXPECT_EQ(refused.err.Text().rfind("GET http://127.0.0.1:1/x: ", 0), 0u) << refused.err.Text();
  // This address parses, so it passes the URL check and the error comes from the transfer itself.
  HTTPResponse ftp = DoHTTP(HTTPRequest{"GET", "ftp://127.0.0.1:1/x"});
  EXPECT_TRUE(ftp.err) << "only http and https";
}

}  // namespace
}  // namespace qev::launcher
