/*
 * Sends requests through the admin route table in memory and checks statuses, headers and bodies.
 * `Admin` registers the routes over a `Controller` whose manager is a `FakeManager`; `Do` turns a
 * method, target and body into a request, runs the router on the calling thread and returns the
 * recording. The fake gives canned answers and keeps the arguments of some calls, so a test sets
 * its fields before a request and reads them afterwards. Each test builds its own `Admin`, so
 * nothing recorded carries over to the next.
 */
#include "client/http/controller.h"

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "base/bytes.h"
#include "base/format.h"
#include "base/pipe.h"
#include "pkg/util/log/logtest.h"
#include "platform/http/recorder.h"

namespace qev::client::http {
namespace {

namespace ph = platform::http;
namespace v1 = config::v1;
using configmgmt::KindError;

// A manager that answers from a small table and records what it was asked.
class FakeManager final : public configmgmt::ConfigManager {
 public:
  // Records the configurer before looking at the name, so `created` is set even when the answer is
  // the conflict for "taken".
  configmgmt::Result<configmgmt::ProxyPtr> CreateStoreProxy(configmgmt::ProxyPtr cfg) override {
    created = cfg;
    if (cfg->GetBaseConfig()->Name == "taken") {
      return {nullptr, KindError(configmgmt::ErrConflict, "already exists: proxy \"taken\"")};
    }
    return {cfg, {}};
  }
  configmgmt::Result<configmgmt::VisitorPtr> CreateStoreVisitor(
      configmgmt::VisitorPtr cfg) override {
    return {cfg, {}};
  }
  // Fails for every name. The text already starts with "not found:", and the prefix of the kind is
  // put before it on the way to the client, which is why the route table test expects "not found:
  // not found: proxy ...".
  base::Error DeleteStoreProxy(const std::string& name) override {
    return KindError(configmgmt::ErrNotFound, base::Sprintf("not found: proxy %q", name));
  }
  base::Error DeleteStoreVisitor(const std::string&) override { return {}; }
  // Null for names other than "web", and for "web" too until a test fills `web`. The handler turns
  // null into a 404.
  configmgmt::StoredProxy GetProxyConfig(const std::string& name) override {
    return name == "web" ? web : nullptr;
  }
  std::vector<proxy::WorkingStatus> GetProxyStatus() override { return statuses; }
  configmgmt::Result<configmgmt::StoredProxy> GetStoreProxy(const std::string&) override {
    return {nullptr, store_err};
  }
  configmgmt::Result<configmgmt::StoredVisitor> GetStoreVisitor(const std::string&) override {
    return {nullptr, store_err};
  }
  configmgmt::StoredVisitor GetVisitorConfig(const std::string&) override { return nullptr; }
  void GracefulClose(base::Duration d) override { closed = d; }
  bool IsStoreProxyEnabled(const std::string& name) override { return name == "stored"; }
  configmgmt::Result<std::vector<configmgmt::StoredProxy>> ListStoreProxies() override {
    return {listed, {}};
  }
  configmgmt::Result<std::vector<configmgmt::StoredVisitor>> ListStoreVisitors() override {
    return {{}, {}};
  }
  configmgmt::Result<std::string> ReadConfigFile() override {
    return {{}, KindError(configmgmt::ErrInvalidArgument, "qevc has no config file path")};
  }
  base::Error ReloadFromFile(bool strict) override {
    reloads.push_back(strict);
    return {};
  }
  bool StoreEnabled() override { return true; }
  configmgmt::Result<configmgmt::ProxyPtr> UpdateStoreProxy(const std::string&,
                                                            configmgmt::ProxyPtr cfg) override {
    return {cfg, {}};
  }
  configmgmt::Result<configmgmt::VisitorPtr> UpdateStoreVisitor(
      const std::string&, configmgmt::VisitorPtr cfg) override {
    return {cfg, {}};
  }
  // Keeps the content and then fails with an error that has no kind, so a PUT of a non-empty
  // configuration ends in 500. `written` still shows whether a request got this far.
  base::Error WriteConfigFile(const std::string& content) override {
    written = content;
    return base::NewError("open : no such file or directory");
  }

  std::shared_ptr<v1::ProxyConfigurer> web;
  std::vector<proxy::WorkingStatus> statuses;
  std::vector<configmgmt::StoredProxy> listed;
  base::Error store_err = KindError(configmgmt::ErrNotFound, "proxy \"x\"");
  configmgmt::ProxyPtr created;
  std::vector<bool> reloads;
  // Empty until `GracefulClose` is called, so a test can tell no call from a call with a zero
  // delay.
  std::optional<base::Duration> closed;
  std::string written;
};

// Also serves for rows of another type: the status test pairs one of these with a "udp" status,
// and the row says "udp" because its type is taken from the status, not from the configurer.
std::shared_ptr<v1::ProxyConfigurer> TCP(std::string name, std::string ip, int64_t port) {
  auto p = v1::NewProxyConfigurerByType("tcp");
  p->GetBaseConfig()->Name = std::move(name);
  p->GetBaseConfig()->LocalIP = std::move(ip);
  p->GetBaseConfig()->LocalPort = port;
  return p;
}

// The admin routes over a fake manager, served in memory.
class Admin {
 public:
  explicit Admin(bool store = true)
      : manager(std::make_shared<FakeManager>()), auth(util::net::NewHTTPAuthMiddleware("", "")) {
    assets::Load("");
    RegisterRoutes({&router, assets::FileSystem(), auth},
                   std::make_shared<Controller>("198.51.100.1", manager), store, true);
  }
  ph::ResponseRecorder Do(const std::string& method, const std::string& target,
                          const std::string& body = "", ph::Headers headers = {}) {
    ph::Request r;
    r.method = method;
    r.target = target;
    // Splits at the first '?': "/api/reload?strictConfig=1" gives the path "/api/reload" and the
    // query "strictConfig=1". Without a '?', `q` is npos and `substr` takes the whole target.
    // Nothing is unescaped, so `raw_path` equals `path`.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_path = r.path;
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "127.0.0.1:7400";
    r.header = std::move(headers);
    r.content_length = static_cast<int64_t>(body.size());
    auto [reader, writer] = base::NewPipe();
    r.body = reader;
    // The body is written on a second thread while the router reads on this one, so a write that
    // has to wait for its reader can't block the request. Closing the writer marks the end of the
    // body, at once when it is empty.
    std::thread feed([w = writer, body] {
      if (!body.empty()) (void)w->Write(base::AsBytes(body));  // the reader checks what arrives
      (void)w->Close();                                        // nothing to do if closing fails
    });
    ph::ResponseRecorder w;
    router.ServeHTTP(w, r);
    (void)reader->Close();  // nothing to do if closing fails
    // Comes after the reader is closed, so that a write of a body the handler left unread, such as
    // the oversize one, isn't waited for with nobody to take it. The join can't be dropped:
    // destroying a joinable `std::thread` terminates the process.
    feed.join();
    return w;
  }

  std::shared_ptr<FakeManager> manager;
  std::shared_ptr<util::net::HTTPAuthMiddleware> auth;
  ph::Router router;
};

// Cuts the message out by position, so "Msg" must be the last member and the body must end in a
// quote, a brace and a newline. For {"Msg":"ab"} plus newline, 13 bytes, `at` is 1: the text
// starts at 8 and is 13 - 1 - 10 = 2 long. Escapes stay as sent, hence the escaped quotes in the
// expected texts. A body without "Msg" comes back whole.
std::string Msg(const ph::ResponseRecorder& w) {
  size_t at = w.body.find("\"Msg\":");
  return at == std::string::npos ? w.body : w.body.substr(at + 7, w.body.size() - at - 10);
}

TEST(Routes, StatusCodesAndTexts) {
  util::log::logtest::CapturedDefaultLogger log(base::Time{});
  Admin a;
  // The store rows aim at different checks of `Definition::Validate`: type "tcp" with only a "udp"
  // block passes the count and fails on the mismatch, while "tcp" and "udp" together already fail
  // on the count.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string msg;  // of an error answer
  } cases[] = {
      {"POST", "/api/reload", "", 405, ""},
      {"GET", "/api/stop", "", 405, ""},
      {"GET", "/api/nothing", "", 404, ""},
      {"GET", "/api/config", "", 400, "invalid argument: qevc has no config file path"},
      {"PUT", "/api/config", "", 400, "body can't be empty"},
      {"PUT", "/api/config", "x = 1", 500, "open : no such file or directory"},
      {"GET", "/api/proxy/nope/config", "", 404, "proxy \\\"nope\\\" not found"},
      {"GET", "/api/store/proxies/x", "", 404, "not found: proxy \\\"x\\\""},
      {"DELETE", "/api/store/proxies/gone", "", 404, "not found: not found: proxy \\\"gone\\\""},
      {"POST", "/api/store/proxies", R"({"name":"a","type":"tcp","udp":{"localPort":1}})", 400,
       "proxy type block \\\"udp\\\" does not match type \\\"tcp\\\""},
      {"POST", "/api/store/proxies", R"({"name":"a","type":"tcp","tcp":{},"udp":{}})", 400,
       "exactly one proxy type block is required"},
      {"POST", "/api/store/proxies", R"({"name":" ","type":"tcp","tcp":{}})", 400,
       "proxy name is required"},
      {"POST", "/api/store/proxies", R"({"name":"a","type":"ftp","tcp":{}})", 400,
       "invalid proxy type: ftp"},
      {"POST", "/api/store/proxies", R"({"name":"a")", 400, ""},
      {"POST", "/api/store/proxies", R"({"name":"taken","type":"tcp","tcp":{}})", 409,
       "conflict: already exists: proxy \\\"taken\\\""},
      {"PUT", "/api/store/proxies/a", R"({"name":"b","type":"tcp","tcp":{}})", 400,
       "proxy name in URL must match name in body"},
      {"POST", "/api/store/visitors", R"({"name":"v","type":"stcp","xtcp":{}})", 400,
       "visitor type block \\\"xtcp\\\" does not match type \\\"stcp\\\""},
      {"GET", "/", "", 301, ""},
      {"GET", "/static/app.js", "", 404, ""},
      {"GET", "/favicon.ico", "", 404, ""},
      {"GET", "/api//status", "", 301, ""},
  };
  for (const Case& c : cases) {
    ph::ResponseRecorder w = a.Do(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target << " " << w.body;
    // An empty `msg` means that only the status is checked, as for answers made by the router or
    // with a text that isn't fixed here.
    if (!c.msg.empty()) {
      EXPECT_EQ(Msg(w), c.msg) << c.method << " " << c.target;
      EXPECT_EQ(w.Sent("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(a.Do("GET", "/").Sent("Location"), "/static/");
  EXPECT_TRUE(
      Msg(a.Do("POST", "/api/store/proxies", "{\"name\":\"a\"")).starts_with("parse JSON error: "));
  // The POST to /api/reload was answered with 405, so it must not have reached the manager.
  EXPECT_TRUE(a.manager->reloads.empty());
}

TEST(Routes, ReloadStrictFlag) {
  Admin a;
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    a.Do("GET", std::string("/api/reload?strictConfig=") + v);
  }
  // Values outside the accepted spellings, "tRUE" among them, mean not strict; they don't fail the
  // request. With the call that has no query at all, six false entries follow the six true ones.
  for (const char* v : {"", "yes", "0", "false", "tRUE"}) {
    a.Do("GET", std::string("/api/reload?strictConfig=") + v);
  }
  a.Do("GET", "/api/reload");
  EXPECT_EQ(a.manager->reloads, std::vector<bool>({true, true, true, true, true, true, false, false,
                                                   false, false, false, false}));
}

TEST(Routes, StopAnswersThenCloses) {
  Admin a;
  ph::ResponseRecorder w = a.Do("POST", "/api/stop");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  // The flush shows that the empty answer was pushed out by the handler itself; the fake only
  // records the delay and closes nothing.
  EXPECT_GE(w.flushes, 1);
  ASSERT_TRUE(a.manager->closed.has_value());
  EXPECT_EQ(*a.manager->closed, std::chrono::milliseconds(100));
}

TEST(Routes, StatusRowsGroupedAndSorted) {
  Admin a;
  auto running = TCP("b", "::1", 22);
  auto failed = TCP("a", "127.0.0.1", 0);
  auto http = v1::NewProxyConfigurerByType("http");
  http->GetBaseConfig()->Name = "site";
  // Given out of order on purpose: "b" comes before "a", yet the answer sorts names within a type
  // and types among themselves. Row "a" has port 0 and an error, so both of its addresses come out
  // empty in spite of ":6001". The "http" address gets no relay prefix, while the "udp" row with
  // no remote address shows the bare relay address.
  a.manager->statuses = {
      {"b", "tcp", "running", "", running, ":6000"},
      {"a", "tcp", "start error", "port taken", failed, ":6001"},
      {"site", "http", "running", "", http, "site.example.com"},
      {"stored", "udp", "wait start", "", TCP("stored", "127.0.0.1", 53), ""},
  };
  ph::ResponseRecorder w = a.Do("GET", "/api/status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"http\":[{\"name\":\"site\",\"type\":\"http\",\"status\":\"running\",\"err\":\"\","
            "\"local_addr\":\"\",\"plugin\":\"\",\"remote_addr\":\"site.example.com\"}],"
            "\"tcp\":[{\"name\":\"a\",\"type\":\"tcp\",\"status\":\"start error\",\"err\":\"port "
            "taken\",\"local_addr\":\"\",\"plugin\":\"\",\"remote_addr\":\"\"},"
            "{\"name\":\"b\",\"type\":\"tcp\",\"status\":\"running\",\"err\":\"\","
            "\"local_addr\":\"[::1]:22\",\"plugin\":\"\",\"remote_addr\":\"198.51.100.1:6000\"}],"
            "\"udp\":[{\"name\":\"stored\",\"type\":\"udp\",\"status\":\"wait start\",\"err\":\"\","
            "\"local_addr\":\"127.0.0.1:53\",\"plugin\":\"\",\"remote_addr\":\"198.51.100.1\","
            "\"source\":\"store\"}]}\n");
  a.manager->statuses.clear();
  EXPECT_EQ(a.Do("GET", "/api/status").body, "{}\n");
}

TEST(Routes, DefinitionsOfRecords) {
  Admin a;
  a.manager->web = TCP("web", "127.0.0.1", 80);
  ph::ResponseRecorder w = a.Do("GET", "/api/proxy/web/config");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("{\"name\":\"web\",\"type\":\"tcp\",\"tcp\":{")) << w.body;
  EXPECT_NE(w.body.find("\"localPort\":80"), std::string::npos) << w.body;

  // Lenient reading: names without regard to case, unknown members ignored; the block's name
  // and type come from the definition.
  w = a.Do("POST", "/api/store/proxies",
           R"({"NAME":"n","Type":"tcp","extra":1,"TCP":{"name":"other","localPort":7,"x":2}})");
  EXPECT_EQ(w.status, 200) << w.body;
  ASSERT_NE(a.manager->created, nullptr);
  EXPECT_EQ(a.manager->created->GetBaseConfig()->Name, "n");
  EXPECT_EQ(a.manager->created->GetBaseConfig()->Type, "tcp");
  EXPECT_EQ(a.manager->created->GetBaseConfig()->LocalPort, 7);

  // "z" is listed before "m" to show that the handler sorts by name.
  a.manager->listed = {TCP("z", "127.0.0.1", 1), TCP("m", "127.0.0.1", 2)};
  w = a.Do("GET", "/api/store/proxies");
  EXPECT_TRUE(w.body.starts_with("{\"proxies\":[{\"name\":\"m\"")) << w.body;
  // An empty store must give an empty array, not null, so that clients can iterate over it.
  a.manager->listed.clear();
  EXPECT_EQ(a.Do("GET", "/api/store/proxies").body, "{\"proxies\":[]}\n");
}

// The flag passed to `RegisterRoutes` alone decides here: the fake's `StoreEnabled` still returns
// true, yet the store paths are unknown to the router.
TEST(Routes, StoreRoutesOnlyWithAStore) {
  Admin a(false);
  EXPECT_EQ(a.Do("GET", "/api/store/proxies").status, 404);
  EXPECT_EQ(a.Do("POST", "/api/store/visitors", "{}").status, 404);
  EXPECT_EQ(a.Do("GET", "/api/status").status, 200);
}

// `closed` staying empty shows that the refused request never reached the stop handler. "/healthz"
// lies outside the guard, so the same Origin header does no harm there.
TEST(Routes, CrossOriginRequestIsRefusedBeforeAuthentication) {
  Admin a;
  ph::ResponseRecorder w = a.Do("POST", "/api/stop", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(w.status, 403);
  EXPECT_FALSE(a.manager->closed.has_value());
  EXPECT_EQ(a.Do("GET", "/healthz", "", {{"Origin", "https://evil.example"}}).status, 200);
}

// One byte over the limit is enough. The failure comes up while the body is read, so the manager
// is never asked to write and `written` keeps its initial value.
TEST(Routes, OversizeBodyIsRefused) {
  Admin a;
  std::string big(util::http::kMaxBodyBytes + 1, ' ');
  ph::ResponseRecorder w = a.Do("PUT", "/api/config", big);
  EXPECT_EQ(w.status, 400);
  EXPECT_TRUE(Msg(w).starts_with("read request body error: http: request body too large"))
      << w.body;
  EXPECT_EQ(a.manager->written, "");
}

}  // namespace
}  // namespace qev::client::http
