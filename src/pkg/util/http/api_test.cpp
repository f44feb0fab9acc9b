/*
 * Tests how handler results turn into HTTP answers, how the request context reads variables, query
 * and body, and what the request logger, the cross-origin guard and the pprof handlers send back.
 * Handlers run through `Serve`, which passes a request to them directly and records the answer in
 * memory, so status, body and headers can be compared without a socket. Tests about log lines put
 * a capturing default logger in place first and count matching writes with `Count`. The case
 * tables carry a name that is printed when a check fails.
 */
#include "pkg/util/http/api.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/pipe.h"
#include "pkg/util/http/guard.h"
#include "pkg/util/http/pprof.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/net/http.h"
#include "platform/http/recorder.h"

namespace qev::util::http {
namespace {

namespace ph = platform::http;

struct Record {
  std::string Text;
};
// The unnamed pointer parameter carries no data; its type alone selects this overload for
// `Record`. The field is mapped to the key "t", which is why the json case expects {"t":...}.
const base::json::Record& JsonRecord(const Record*) {
  static const base::json::Record record("test.Record",
                                         {base::json::Field::Of<&Record::Text>("t")});
  return record;
}

// Fills in only what a test left empty, and works on its own copy, so the caller's request stays
// unchanged. The default path "/api/x" is also the text that the log checks search for.
ph::ResponseRecorder Serve(const ph::HandlerPtr& h, ph::Request r = {}) {
  if (r.method.empty()) r.method = "GET";
  if (r.path.empty()) r.path = "/api/x";
  ph::ResponseRecorder w;
  h->ServeHTTP(w, r);
  return w;
}

// Counts lines, not occurrences: a line that holds `text` twice adds one.
size_t Count(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A status error keeps its code and any other error becomes 500. Wrapping hides the code too: a
// 409 inside "outer: %w" is answered as 500 with the whole text "outer: c".
TEST(MakeHTTPHandlerFunc, AnswersByResult) {
  struct Case {
    const char* name;
    Result result;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"status error", Fail(NewError(404, "m")), 404, "{\"Code\":404,\"Msg\":\"m\"}\n",
       "application/json"},
      {"plain error", Fail(base::NewError("boom")), 500, "{\"Code\":500,\"Msg\":\"boom\"}\n",
       "application/json"},
      {"wrapped status error", Fail(base::Errorf("outer: %w", NewError(409, "c"))), 500,
       "{\"Code\":500,\"Msg\":\"outer: c\"}\n", "application/json"},
      {"escaped text", Fail(NewError(400, "<a&b>")), 400,
       "{\"Code\":400,\"Msg\":\"\\u003ca\\u0026b\\u003e\"}\n", "application/json"},
      {"raw text", Raw("abc"), 200, "abc", "text/plain; charset=utf-8"},
      {"nothing", NoResult(), 200, "", ""},
      {"json", JSON(Record{"<x>"}), 200, "{\"t\":\"\\u003cx\\u003e\"}\n", "application/json"},
  };
  for (Case& c : cases) {
    // Made anew for each case, so the count at the end of the loop covers one request only.
    util::log::logtest::CapturedDefaultLogger log(base::Time{});
    Result result = c.result;
    ph::ResponseRecorder w = Serve(MakeHTTPHandlerFunc([&](Context&) { return result; }));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // The type column is compared for every kind of result but raw.
    if (c.result.kind != Result::Kind::kRaw) {
      EXPECT_EQ(w.Sent("Content-Type"), c.type) << c.name;
    }
    // A failed result logs one error line and a successful one logs none.
    EXPECT_EQ(Count(log.out().writes(), "http response [/api/x]: error: "), c.result.err ? 1u : 0u)
        << c.name;
  }
}

TEST(Context, VariablesQueryAndBodyLimit) {
  ph::Request r;
  r.method = "PUT";
  r.vars = {{"name", "web"}};
  r.raw_query = "strictConfig=true&x=1";
  // The body comes through a pipe and no length is declared, so the limit can only be noticed
  // while reading.
  auto [reader, writer] = base::NewPipe();
  r.body = reader;
  // One byte over the limit is the smallest body that must be refused.
  std::string big(kMaxBodyBytes + 1, 'x');
  // Fed from a second thread so that writing can go on while `ctx.Body()` reads in this one.
  std::thread feed([w = writer, &big] {
    (void)w->Write(base::AsBytes(big));  // the reader checks what arrives
    (void)w->Close();                    // nothing to do if closing fails
  });
  ph::ResponseRecorder rec;
  Context ctx(rec, r);
  EXPECT_EQ(ctx.Param("name"), "web");
  EXPECT_EQ(ctx.Param("other"), "");
  EXPECT_EQ(ctx.Query("strictConfig"), "true");
  auto [body, err] = ctx.Body();
  (void)reader->Close();  // nothing to do if closing fails
  // Joined before the ASSERT below, because a failing ASSERT leaves the function and destroying a
  // thread that is still joinable ends the program. The thread also reads `big` by reference.
  feed.join();
  ASSERT_TRUE(base::Is(err, kErrBodyTooLarge)) << err.Text();
  EXPECT_EQ(err.Text(),
            base::Sprintf("http: request body too large (limit %d bytes)", kMaxBodyBytes));

  // A declared length above the limit is refused before anything is read.
  ph::Request declared;
  declared.content_length = kMaxBodyBytes + 1;
  // Nothing is ever written to this pipe, so the refusal has to come from the declared length.
  declared.body = base::NewPipe().first;
  Context ctx2(rec, declared);
  EXPECT_TRUE(base::Is(ctx2.Body().second, kErrBodyTooLarge));
}

TEST(RequestLogger, LogsPassedRequestsOnlyWithTheirStatus) {
  util::log::logtest::CapturedDefaultLogger log(base::Time{});
  auto auth = util::net::NewHTTPAuthMiddleware("u", "p");
  // The password check is the outer layer: a request it refuses never reaches the logger, which
  // the zero count below relies on.
  ph::HandlerPtr h = auth->Middleware(NewRequestLogger(
      ph::HandlerFunc([](ph::ResponseWriter& w, const ph::Request&) { w.WriteHeader(201); })));
  ph::Request bad;
  bad.header = {{"Authorization", "Basic dTp4"}};  // u:x
  EXPECT_EQ(Serve(h, bad).status, 401);
  // "http re" begins both "http request" and "http response", so one count covers both lines.
  EXPECT_EQ(Count(log.out().writes(), "http re"), 0u);
  ph::Request good;
  good.header = {{"Authorization", "Basic dTpw"}};  // u:p
  EXPECT_EQ(Serve(h, good).status, 201);
  std::vector<std::string> lines = log.out().writes();
  ASSERT_EQ(Count(lines, "http re"), 2u);
  EXPECT_EQ(Count(lines, "http request: [/api/x]"), 1u);
  EXPECT_EQ(Count(lines, "http response [/api/x]: code [201]"), 1u);
}

TEST(CrossOriginGuard, RefusesOtherSitesAndForeignHostsOnLoopback) {
  ph::HandlerPtr ok =
      ph::HandlerFunc([](ph::ResponseWriter& w, const ph::Request&) { w.WriteHeader(204); });
  struct Case {
    const char* name;
    bool loopback;
    std::string host;
    ph::Headers headers;
    bool tls;
    int status;
  } cases[] = {
      {"program", true, "127.0.0.1:7400", {}, false, 204},
      {"same origin", true, "127.0.0.1:7400", {{"Origin", "http://127.0.0.1:7400"}}, false, 204},
      {"same origin localhost default port",
       true,
       "LocalHost",
       {{"Origin", "http://localhost"}, {"Sec-Fetch-Site", "same-origin"}},
       false,
       204},
      {"same origin over tls", true, "[::1]:443", {{"Origin", "https://[::1]"}}, true, 204},
      {"other site", true, "127.0.0.1:7400", {{"Origin", "https://evil.example"}}, false, 403},
      {"other port", true, "127.0.0.1:7400", {{"Origin", "http://127.0.0.1:8000"}}, false, 403},
      {"other scheme", true, "127.0.0.1:7400", {{"Origin", "https://127.0.0.1:7400"}}, false, 403},
      {"null origin", true, "127.0.0.1:7400", {{"Origin", "null"}}, false, 403},
      {"cross-site fetch", true, "127.0.0.1:7400", {{"Sec-Fetch-Site", "cross-site"}}, false, 403},
      {"same-site fetch", true, "127.0.0.1:7400", {{"Sec-Fetch-Site", "Same-Site"}}, false, 403},
      {"fetch typed by the user", true, "127.0.0.1:7400", {{"Sec-Fetch-Site", "none"}}, false, 204},
      {"rebound name", true, "evil.example:7400", {}, false, 403},
      {"rebound name, same origin",
       true,
       "evil.example:7400",
       {{"Origin", "http://evil.example:7400"}},
       false,
       403},
      {"loopback range", true, "127.5.6.7:7400", {}, false, 204},
      {"name on a public listener", false, "admin.example:7400", {}, false, 204},
  };
  for (const Case& c : cases) {
    ph::Request r;
    r.host = c.host;
    r.header = c.headers;
    r.tls = c.tls;
    ph::ResponseRecorder w = Serve(NewCrossOriginGuard(c.loopback)(ok), r);
    EXPECT_EQ(w.status, c.status) << c.name;
    // A refusal must also have the JSON error form; the reason text after "Msg" is left open here.
    if (c.status == 403) {
      EXPECT_EQ(w.Sent("Content-Type"), "application/json") << c.name;
      EXPECT_TRUE(w.body.starts_with("{\"Code\":403,\"Msg\":\"")) << w.body;
    }
  }
}

TEST(Pprof, CommandLineRedactsSecrets) {
  // Covers both spellings of a value, "=value" and the next argument. "debug" stays because
  // -log-level is not a secret flag, and the last "-token" stays because no value follows it.
  std::vector<std::string> got = RedactCommandLine(
      {"qevc-launcher", "-key", "K1", "--token=T1", "-key=K2", "-log-level", "debug", "-token"});
  std::vector<std::string> want = {
      "qevc-launcher",   "-key",       "<redacted>", "--token=<redacted>",
      "-key=<redacted>", "-log-level", "debug",      "-token"};
  EXPECT_EQ(got, want);
}

TEST(Pprof, IndexAndNamedProfiles) {
  ph::Request r;
  r.path = "/debug/pprof/";
  ph::ResponseRecorder index = Serve(PprofIndex(), r);
  EXPECT_EQ(index.status, 200);
  for (const char* name : kPprofProfiles) EXPECT_NE(index.body.find(name), std::string::npos);
  // This path goes to the index handler, which picks the profile from the last path element.
  r.path = "/debug/pprof/tasks";
  ph::ResponseRecorder tasks = Serve(PprofIndex(), r);
  EXPECT_EQ(tasks.status, 200);
  EXPECT_TRUE(tasks.body.starts_with("tasks: ")) << tasks.body;
  r.path = "/debug/pprof/nothing";
  EXPECT_EQ(Serve(PprofIndex(), r).status, 404);
  // `Serve` fills in "/api/x" here; the answer is still 501 because this handler does not look at
  // the path.
  EXPECT_EQ(Serve(PprofProfile()).status, 501);
}

}  // namespace
}  // namespace qev::util::http
