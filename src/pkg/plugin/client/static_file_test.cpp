/*
 * Runs the static file plugin over real TCP connections against a temporary folder and checks the
 * raw HTTP answers. The fixture builds the folder, Make starts a plugin on it, and Get sends one
 * request per connection. Make must come before Get, which uses the plugin it stores. The cases
 * cover paths that try to leave the folder, header sizes, files that are not regular, gzip and the
 * delayed 401, which a fake clock drives.
 */
#include "pkg/plugin/client/static_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/json/base64.h"
#include "base/net.h"
#include "base/task.h"
#include "pkg/plugin/client/http_proxy.h"
#include "pkg/plugin/client/worktest.h"
#include "platform/http/response.h"
#include "platform/http/testcases.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::plugin::client {
namespace {

namespace http = platform::http;
using testing::WorkConn;

class StaticFileTest : public ::testing::Test {
 protected:
  // The served root is the site folder inside the temporary directory, which leaves room for a
  // file beside it that a request must not reach.
  void SetUp() override {
    root_ = dir_.path() + "/site";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    dir_.Write("site/a.txt", "file a");
    dir_.Write("site/sub/b.txt", "file b");
    // One step above the root, so a path that escaped by a single ".." would return the body
    // "outside".
    dir_.Write("secret.txt", "outside");
    // A link the folder's owner made to a file outside it is followed.
    ASSERT_EQ(symlink((dir_.path() + "/secret.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
  }
  void Make(std::string strip, std::string user = "", std::string password = "") {
    config::v1::StaticFilePluginOptions opts;
    opts.LocalPath = root_;
    opts.StripPrefix = std::move(strip);
    opts.HTTPUser = std::move(user);
    opts.HTTPPassword = std::move(password);
    // The plugin keeps using clock_, which is declared before plugin_ and so is destroyed after
    // it.
    plugin_ = std::make_shared<StaticFilePlugin>(opts, &clock_);
  }
  void TearDown() override {
    if (plugin_) (void)plugin_->Close();  // nothing to do if closing fails
  }
  // When wc goes out of scope it closes the client's end and joins the task of Handle, so no call
  // leaves its connection open for the next one.
  http::ResponseResult Get(std::string_view request) {
    WorkConn wc(*plugin_);
    EXPECT_FALSE(base::WriteAll(*wc.client, base::AsBytes(request)).err);
    return http::ReadResponse(*wc.client, false);
  }

  platform::tls::testpeer::TempDir dir_;
  std::string root_;
  base::FakeClock clock_;
  std::shared_ptr<StaticFilePlugin> plugin_;
};

TEST_F(StaticFileTest, ServesOnlyTheFolderUnderThePrefix) {
  Make("files");
  // Stands for either 301 or 404, since a path that tries to leave may be redirected or not found;
  // it cannot clash with a real status.
  constexpr int kRefused = -1;
  // The encoded cases hide the slashes from a plain prefix check: "sub%2f..%2f..%2fsecret.txt"
  // decodes to "sub/../../secret.txt", which goes down one level and up two, to the file beside
  // the root.
  struct Case {
    std::string target;
    std::string method;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"/files/a.txt", "GET", 200, "file a"},
      {"/files/sub/b.txt", "GET", 200, "file b"},
      {"/files/link.txt", "GET", 200, "outside"},
      {"/files/a.txt", "POST", 405, ""},
      {"/other/a.txt", "GET", 404, ""},
      // Ways out of the folder: redirected to a clean path or not found, never served.
      {"/files/../secret.txt", "GET", kRefused, ""},
      {"/files/%2e%2e/secret.txt", "GET", kRefused, ""},
      {"/files/sub%2f..%2f..%2fsecret.txt", "GET", kRefused, ""},
      {"/files/..%2fsecret.txt", "GET", kRefused, ""},
      {"/files/sub/..%2f..%2f..%2fsecret.txt", "GET", kRefused, ""},
      {"/files/%2fetc%2fpasswd", "GET", kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::ResponseResult r =
        Get(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    if (c.status == kRefused) {
      EXPECT_TRUE(r.response.status == 301 || r.response.status == 404) << r.response.status;
    } else {
      EXPECT_EQ(r.response.status, c.status) << r.response.body;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.response.body, c.body);
    }
    // The status alone would not show a leak, so each body is searched too: only the owner's link
    // may yield the outside text.
    EXPECT_EQ(r.response.body.find("outside") != std::string::npos, c.target == "/files/link.txt");
    // "root:" is how the first entry of /etc/passwd usually starts.
    EXPECT_EQ(r.response.body.find("root:"), std::string::npos);
  }
}

TEST_F(StaticFileTest, HeadsBySize) {
  Make("");
  for (const http::testing::HeadSize& c : http::testing::HeadSizes()) {
    SCOPED_TRACE(c.name);
    http::ResponseResult r = Get("GET /a.txt HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    // A case with status 0 is one the server accepts, so the file itself is expected.
    EXPECT_EQ(r.response.status, c.status == 0 ? 200 : c.status);
  }
}

TEST_F(StaticFileTest, ServesRegularFilesOnly) {
  // A reader of a FIFO waits for a writer for ever, a device may never end, a socket cannot be
  // read as a file: none of them is served.
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  // The links show that the type of the target decides, not that of the link.
  ASSERT_EQ(symlink((root_ + "/fifo").c_str(), (root_ + "/fifo-link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (root_ + "/zero").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (root_ + "/null").c_str()), 0);
  // The listener stays open through the loop, so that the socket exists in the folder while it is
  // requested.
  base::ListenResult sock = base::ListenUnix(root_ + "/sock");
  ASSERT_FALSE(sock.err) << sock.err.Text();
  Make("");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/a.txt", 200}, {"/sub/", 200}, {"/fifo", 404}, {"/fifo-link", 404},
      {"/zero", 404},  {"/null", 404}, {"/sock", 404},
  };
  // Counted after Make, so the plugin's own server task is part of the baseline.
  size_t tasks = base::LiveTaskCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::ResponseResult r = Get("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status);
  }
  // No request keeps a task once its requester has gone.
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks));
  (void)sock.listener->Close();  // nothing to do if closing fails
}

TEST_F(StaticFileTest, GzipAndCredentials) {
  Make("", "u", "p");
  std::string auth;
  base::json::AppendBase64(auth, base::AsBytes(std::string_view("u:p")));
  http::ResponseResult r =
      Get("GET /a.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
          "Authorization: Basic " +
          auth + "\r\n\r\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.Header("Content-Encoding"), "gzip");
  // The two bytes that open every gzip stream.
  EXPECT_TRUE(r.response.body.starts_with("\x1f\x8b"));

  // Get cannot be used here: it would block on the response, which comes only after this same task
  // advances the clock.
  WorkConn wc(*plugin_);
  ASSERT_FALSE(base::WriteAll(*wc.client, base::AsBytes(std::string_view(
                                              "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")))
                   .err);
  // Advancing before the handler waits on the clock would leave its delay still to run, and the
  // read below would get no answer.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1)) << "the failure delay";
  clock_.Advance(kAuthFailDelay);
  r = http::ReadResponse(*wc.client, false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.response.status, 401);
  EXPECT_EQ(r.response.body, "Unauthorized\n");
}

}  // namespace
}  // namespace qev::plugin::client
