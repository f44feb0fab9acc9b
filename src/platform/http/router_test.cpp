/*
 * Drives routers directly with requests built in memory and reads the answers from a
 * `ResponseRecorder`, without a connection. The handlers answer with their name and variables and
 * the middlewares leave marks in a shared string, so one request shows which route won, what it
 * was given and which layers ran. A table of its own covers the cleaning of paths.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace qev::platform::http {
namespace {

// Both path fields get the same text, so the cases write paths in decoded form, such as "/x y".
Request Req(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = r.raw_path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// A handler that answers its name and the path variables it got.
HandlerPtr Named(std::string name) {
  return HandlerFunc([name](ResponseWriter& w, const Request& r) {
    std::string text = name;
    // The variables are in a map and so come out sorted by name, not in the order of the template.
    for (const auto& [k, v] : r.vars) text += " " + k + "=" + v;
    (void)w.Write(base::AsBytes(text));  // the reader checks what arrives
  });
}

// A middleware that appends its mark to the trail it keeps.
Middleware Mark(std::string mark, std::string& trail) {
  // The trail is held by reference and must outlive the requests served. The mark is added when a
  // request runs, before the next handler, so the trail reads from the outermost layer inwards.
  return [mark, &trail](HandlerPtr next) {
    return HandlerFunc([mark, &trail, next](ResponseWriter& w, const Request& r) {
      trail += mark;
      next->ServeHTTP(w, r);
    });
  };
}

TEST(Router, MatchesInOrderWithTheAnswersOfTheKit) {
  std::string trail;
  Router main;
  // Added to the main router itself, so it is served without the marks of the sub-router's
  // middlewares.
  main.Handle("/healthz", Named("healthz"));
  // This route has no path of its own and hands on every request that "/healthz" did not take. Its
  // sub-router's 405 and 404 outcomes must come through the main router unchanged.
  Router& api = main.NewRoute().Subrouter();
  api.Use(Mark("a", trail));
  api.Use(Mark("b", trail));
  api.Handle("/api/reload", Named("reload")).Methods({"GET"});
  api.Handle("/api/stop", Named("stop")).Methods({"POST"});
  api.Handle("/api/config", Named("get config")).Methods({"GET"});
  // The same path as the route before with another method: PUT must get past the GET route, while
  // DELETE fits neither and gives 405.
  api.Handle("/api/config", Named("put config")).Methods({"PUT"});
  api.Handle("/api/proxy/{name}/config", Named("proxy")).Methods({"GET"});
  // The prefix includes the last slash, so "/static" alone does not match and gives 404.
  api.PathPrefix("/static/").Handler(Named("static")).Methods({"GET"});
  // An exact path, not a catch-all: "/nothing" still gives 404. Having no methods, it also takes
  // DELETE.
  api.Handle("/", Named("root"));

  const struct {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;
    const char* trail;  // middlewares that ran, outermost first
    const char* location;
  } cases[] = {
      {"GET", "/healthz", "", 200, "healthz", "", ""},
      {"POST", "/healthz", "", 200, "healthz", "", ""},
      {"GET", "/api/reload", "", 200, "reload", "ab", ""},
      {"POST", "/api/reload", "", 405, "", "", ""},
      {"GET", "/api/stop", "", 405, "", "", ""},
      {"PUT", "/api/config", "", 200, "put config", "ab", ""},
      {"DELETE", "/api/config", "", 405, "", "", ""},
      {"GET", "/api/proxy/web/config", "", 200, "proxy name=web", "ab", ""},
      {"GET", "/api/proxy//config", "", 301, "", "", "/api/proxy/config"},
      {"GET", "/api/proxy/a/b/config", "", 404, "404 page not found\n", "", ""},
      {"GET", "/static/css/x.css", "", 200, "static", "ab", ""},
      {"GET", "/static", "", 404, "404 page not found\n", "", ""},
      {"GET", "/nothing", "", 404, "404 page not found\n", "", ""},
      {"DELETE", "/", "", 200, "root", "ab", ""},
      {"GET", "/api/../healthz", "a=1", 301, "", "", "/healthz?a=1"},
      {"GET", "/api/./reload/", "", 301, "", "", "/api/reload/"},
      {"GET", "/x y", "", 404, "404 page not found\n", "", ""},
      {"GET", "//x y", "", 301, "", "", "/x%20y"},
  };
  for (const auto& c : cases) {
    // All cases share the trail, so the marks of the case before must go first. The recorder is
    // new each time because it keeps the first status it is given.
    trail.clear();
    ResponseRecorder rec;
    main.ServeHTTP(rec, Req(c.method, c.path, c.query));
    std::string name = std::string(c.method) + " " + c.path;
    EXPECT_EQ(rec.status, c.status) << name;
    EXPECT_EQ(rec.body, c.body) << name;
    EXPECT_EQ(trail, c.trail) << name;
    EXPECT_EQ(rec.Sent("Location"), c.location) << name;
  }
}

// GET fits the path of the first route but not its method, and the search must go on to the
// second. PUT fits neither method, so the remembered mismatch becomes 405.
TEST(Router, ALaterFullMatchWinsOverAnEarlierMethodMismatch) {
  Router r;
  r.Handle("/users/{id}", Named("post")).Methods({"POST"});
  r.Handle("/users/{id}", Named("get")).Methods({"GET"});
  ResponseRecorder rec;
  r.ServeHTTP(rec, Req("GET", "/users/7"));
  EXPECT_EQ(rec.body, "get id=7");
  ResponseRecorder mismatch;
  r.ServeHTTP(mismatch, Req("PUT", "/users/7"));
  EXPECT_EQ(mismatch.status, 405);
}

TEST(Router, NestedRoutersJoinVariablesAndMiddlewares) {
  std::string trail;
  Router top;
  top.Use(Mark("t", trail));
  Router& v1 = top.PathPrefix("/v1/").Subrouter();
  v1.Use(Mark("s", trail));
  // The template repeats "/v1/" because the outer prefix is not cut off. Its two variables must
  // reach the handler through both routers.
  v1.Handle("/v1/{kind}/{name}", Named("leaf")).Methods({"GET"});
  ResponseRecorder rec;
  top.ServeHTTP(rec, Req("GET", "/v1/proxy/web"));
  EXPECT_EQ(rec.body, "leaf kind=proxy name=web");
  // The inner router wraps the handler with "s" first and the outer one puts "t" around that, so
  // "t" runs first.
  EXPECT_EQ(trail, "ts");
}

// Besides plain cleaning, the pairs cover a missing first slash, ".." above the root, paths that
// shrink to the root, and a last slash that is kept after a name but not made up after "." or
// "..".
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},        {"a/b", "/a/b"},    {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../../x", "/x"}, {"/a/b/", "/a/b/"},
      {"/a/..", "/"},     {"/a/b/..", "/a"}, {"//", "/"},        {"/a/.", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace qev::platform::http
