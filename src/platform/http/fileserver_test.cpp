/*
 * Calls the file handlers directly with a ResponseRecorder in place of a connection and compares
 * status, body and headers. FileServerTest builds a small folder tree for each test, with one file
 * placed beside the served root so that reaching outside it shows in the body. FailingFS replaces
 * the disk where only the kind of error matters, and an echo handler behind StripPrefix shows
 * which paths are handed on.
 */
#include "platform/http/fileserver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/http/recorder.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::platform::http {
namespace {

Request Req(std::string path, Headers header = {}, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  // Both paths get the same text, which suits paths without escapes; the StripPrefix test sets
  // raw_path itself.
  r.path = r.raw_path = std::move(path);
  r.header = std::move(header);
  return r;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = dir_.path() + "/root";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/list/dir");
    dir_.Write("secret.txt", "outside");
    dir_.Write("root/a.txt", "alpha");
    // The name has no extension, so the content type has to come from the bytes. The length is
    // passed explicitly with the control characters.
    dir_.Write("root/data", std::string("\x01\x02\x03", 3));
    dir_.Write("root/sub/index.html", "<html>index");
    dir_.Write("root/list/one.txt", "1");
    // Angle brackets need a different escape in the link than in the visible text, so this name
    // exercises both.
    dir_.Write("root/list/<b>.txt", "2");
    // The link lies inside the root while its target lies outside.
    fs::create_symlink(dir_.path() + "/secret.txt", root_ + "/link.txt");
    files_ = FileServer(Dir(root_));
  }

  // Each call gets a fresh recorder, so no header or body carries over from an earlier request.
  ResponseRecorder Serve(const Request& r) {
    ResponseRecorder rec;
    files_->ServeHTTP(rec, r);
    return rec;
  }

  tls::testpeer::TempDir dir_;
  std::string root_;
  HandlerPtr files_;
};

TEST_F(FileServerTest, FilesFoldersAndRedirects) {
  // "/../secret.txt" must be looked up inside the root, where no such file exists, hence 404. The
  // symbolic link, in contrast, is expected to be followed and to give the outside text.
  const struct {
    const char* path;
    int status;
    const char* body;
    const char* type;
    const char* location;
  } cases[] = {
      {"/a.txt", 200, "alpha", "text/plain; charset=utf-8", ""},
      {"/data", 200, "\x01\x02\x03", "application/octet-stream", ""},
      {"/sub", 301, "", "", "sub/"},
      {"/sub/", 200, "<html>index", "text/html; charset=utf-8", ""},
      {"/sub/index.html", 301, "", "", "./"},
      {"/a.txt/", 301, "", "", "../a.txt"},
      {"/missing", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/link.txt", 200, "outside", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = Serve(Req(c.path));
    EXPECT_EQ(rec.status, c.status) << c.path;
    EXPECT_EQ(rec.body, c.body) << c.path;
    EXPECT_EQ(rec.Sent("Content-Type"), c.type) << c.path;
    EXPECT_EQ(rec.Sent("Location"), c.location) << c.path;
  }
}

TEST_F(FileServerTest, ListsAFolderWithEscapedNames) {
  ResponseRecorder rec = Serve(Req("/list/"));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.Sent("Content-Type"), "text/html; charset=utf-8");
  // The expected order is by byte value: the angle bracket sorts before "d", and "d" before "o".
  // The folder's link and text both end with a slash.
  EXPECT_NE(rec.body.find("<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>\n<a href=\"dir/\">dir/</a>\n"
                          "<a href=\"one.txt\">one.txt</a>"),
            std::string::npos)
      << rec.body;
}

TEST_F(FileServerTest, ConditionsAndRanges) {
  ResponseRecorder full = Serve(Req("/a.txt"));
  // The file gets its time when the test runs, so the date for the "unchanged" case is taken from
  // a first answer. An empty one would make that case meaningless, so the test stops there.
  std::string modified = full.Sent("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(full.Sent("Content-Length"), "5");
  // The file holds "alpha", offsets 0 to 4: bytes 1-3 are "lph", and both "3-" and "-2" mean
  // offsets 3 and 4. Several ranges fall back to the whole file with 200.
  const struct {
    const char* name;
    Headers header;
    std::string method;
    int status;
    const char* body;
    const char* range;
  } cases[] = {
      {"unchanged", {{"If-Modified-Since", modified}}, "GET", 304, "", ""},
      {"changed",
       {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "GET",
       200,
       "alpha",
       ""},
      {"one range", {{"Range", "bytes=1-3"}}, "GET", 206, "lph", "bytes 1-3/5"},
      {"open range", {{"Range", "bytes=3-"}}, "GET", 206, "ha", "bytes 3-4/5"},
      {"last bytes", {{"Range", "bytes=-2"}}, "GET", 206, "ha", "bytes 3-4/5"},
      {"several ranges", {{"Range", "bytes=0-1,3-4"}}, "GET", 200, "alpha", ""},
      {"beyond the end",
       {{"Range", "bytes=9-"}},
       "GET",
       416,
       "invalid range: failed to overlap\n",
       "bytes */5"},
      {"head", {}, "HEAD", 200, "", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = Serve(Req("/a.txt", c.header, c.method));
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(rec.body, c.body) << c.name;
    EXPECT_EQ(rec.Sent("Content-Range"), c.range) << c.name;
  }
}

// A file system that fails every open with a given error.
class FailingFS final : public FileSystem {
 public:
  explicit FailingFS(base::Error err) : err_(std::move(err)) {}
  OpenResult Open(const std::string& name) override {
    // The error arrives wrapped with the operation and name, so the handler has to recognise its
    // kind through the wrapper.
    return {nullptr, PathError("open", name, err_)};
  }

 private:
  base::Error err_;
};

TEST(FileServer, FailuresByKind) {
  // Two different errors count as a missing file. The last case has no known kind, and its text
  // must not appear in the body.
  const struct {
    base::Error err;
    int status;
    const char* body;
  } cases[] = {
      {kErrNotExist, 404, "404 page not found\n"},
      {base::kErrNotFound, 404, "404 page not found\n"},
      {base::kErrPermission, 403, "403 Forbidden\n"},
      {base::NewError("disk on fire"), 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec;
    FileServer(std::make_shared<FailingFS>(c.err))->ServeHTTP(rec, Req("/x"));
    EXPECT_EQ(rec.status, c.status) << c.err.Text();
    EXPECT_EQ(rec.body, c.body) << c.err.Text();
  }
}

TEST(StripPrefix, HandsOnTheRestOrAnswersNotFound) {
  // Joins both paths with a bar so that one comparison covers the decoded and the escaped form.
  auto echo = HandlerFunc([](ResponseWriter& w, const Request& r) {
    (void)w.Write(base::AsBytes(r.path + "|" + r.raw_path));  // the reader checks what arrives
  });
  auto h = StripPrefix("/static/", echo);
  ResponseRecorder inside;
  Request r = Req("/static/a b.css");
  // The decoded path has a space where this one has %20, so the prefix must come off each form
  // separately.
  r.raw_path = "/static/a%20b.css";
  h->ServeHTTP(inside, r);
  EXPECT_EQ(inside.body, "a b.css|a%20b.css");
  ResponseRecorder outside;
  h->ServeHTTP(outside, Req("/other"));
  EXPECT_EQ(outside.status, 404);
}

}  // namespace
}  // namespace qev::platform::http
