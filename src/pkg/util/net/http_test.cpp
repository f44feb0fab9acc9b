/*
 * Runs the wrappers directly against an in-memory response, with no server or socket. Small
 * helpers build the requests and a file-like inner handler, and the recorder keeps what a client
 * would have received, so the tests compare sent headers, status and body. Compressed bodies are
 * unpacked with zlib itself, which also proves that the stream was finished. The fail delay runs
 * on a fake clock, so that test does not wait for real time.
 */
#include "pkg/util/net/http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "base/bytes.h"
#include "base/json/base64.h"
#include "base/signal.h"

namespace qev::util::net {
namespace {

using namespace std::chrono_literals;
using platform::http::GetHeader;
using platform::http::Request;
using platform::http::ResponseWriter;

// A response as a server would send it: the headers at the time the status was written.
class Recorder final : public ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header_; }
  void WriteHeader(int s) override {
    // Zero means that no status has been written; later calls are ignored, as the first one has
    // fixed the answer.
    if (status) return;
    status = s;
    // A copy, so header changes made after the status do not show up in what was sent.
    sent = header_;
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (!status) WriteHeader(200);
    body.append(base::AsString(data));
    return {data.size(), {}};
  }

  int status = 0;
  platform::http::Headers sent;
  std::string body;

 private:
  platform::http::Headers header_;
};

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Window bits of 15 are the largest window, and adding 16 makes zlib accept only the gzip format
  // with its header and trailer.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One call must unpack everything, so the output has to fit in this 1 MiB; the string is cut to
  // the real length afterwards.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "a whole gzip stream with its trailer";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Request Get(std::string accept, std::string method = "GET") {
  Request r{std::move(method), "/index.html", {}};
  // An empty text leaves the header out altogether instead of sending an empty one.
  if (!accept.empty()) r.header.emplace_back("Accept-Encoding", std::move(accept));
  return r;
}

// A file server's answer: a declared length and the body.
platform::http::HandlerPtr FileLike(int status, std::string body) {
  // Captures by copy, because the handler runs after this function has returned and its arguments
  // are gone.
  return platform::http::HandlerFunc([=](ResponseWriter& w, const Request&) {
    platform::http::SetHeader(w.Header(), "Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(base::AsBytes(body));  // the reader checks what arrives
  });
}

TEST(HTTPGzipWrapper, CompressesWhenAsked) {
  // One repeated letter compresses very well, so the size comparison below holds by a wide margin.
  std::string page(20000, 'a');
  auto h = MakeHTTPGzipHandler(FileLike(200, page));
  Recorder zipped;
  // "gzip" comes second here, so it has to be found anywhere in the value and not just at the
  // start.
  h->ServeHTTP(zipped, Get("deflate, gzip"));
  EXPECT_EQ(GetHeader(zipped.sent, "Content-Encoding"), "gzip");
  EXPECT_EQ(GetHeader(zipped.sent, "Content-Length"), "") << "the declared length was dropped";
  EXPECT_LT(zipped.body.size(), page.size());
  EXPECT_EQ(Gunzip(zipped.body), page);

  // Without the request header the wrapper steps aside, and the declared length of 20000 arrives
  // untouched.
  Recorder plain;
  h->ServeHTTP(plain, Get(""));
  EXPECT_EQ(GetHeader(plain.sent, "Content-Encoding"), "");
  EXPECT_EQ(GetHeader(plain.sent, "Content-Length"), "20000");
  EXPECT_EQ(plain.body, page);
}

// The inner handler declares a length in each case. With 200 it is dropped, even for HEAD; with
// 204, 206 and 304 it stays, and the encoding header goes instead.
TEST(HTTPGzipWrapper, AnswersWithoutACompressedBody) {
  const struct {
    const char* name;
    int status;
    const char* method;
    const char* encoding;  // Content-Encoding sent
    const char* length;    // Content-Length sent
    const char* body;
  } cases[] = {
      {"HEAD gets the headers of GET", 200, "HEAD", "gzip", "", ""},
      {"no content", 204, "GET", "", "0", ""},
      {"partial content", 206, "GET", "", "4", "part"},
      {"not modified", 304, "GET", "", "0", ""},
  };
  for (const auto& c : cases) {
    // For HEAD the handler still writes "whole page", which shows that the wrapper is what holds
    // the body back.
    std::string body = c.status == 206 ? "part" : (c.status == 200 ? "whole page" : "");
    Recorder rec;
    MakeHTTPGzipHandler(FileLike(c.status, body))->ServeHTTP(rec, Get("gzip", c.method));
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(GetHeader(rec.sent, "Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(GetHeader(rec.sent, "Content-Length"), c.length) << c.name;
    EXPECT_EQ(rec.body, c.body) << c.name;
  }
}

// The handler sets no status and writes nothing, so both the 200 and the gzip trailer must come
// from the wrapper's finishing step.
TEST(HTTPGzipWrapper, EmptyBodyIsAnEmptyGzipStream) {
  Recorder rec;
  MakeHTTPGzipHandler(platform::http::HandlerFunc([](ResponseWriter&, const Request&) {
  }))->ServeHTTP(rec, Get("gzip"));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(Gunzip(rec.body), "");
}

// Joins the pair with a colon before encoding, so user "a" with password "b:c" is sent as the
// encoded form of "a:b:c".
Request WithAuth(std::string_view user, std::string_view pass) {
  Request r = Get("");
  std::string cred = std::string(user) + ":" + std::string(pass), text;
  base::json::AppendBase64(text, base::AsBytes(cred));
  r.header.emplace_back("Authorization", "Basic " + text);
  return r;
}

TEST(HTTPAuthMiddleware, Credentials) {
  auto ok =
      platform::http::HandlerFunc([](ResponseWriter& w, const Request&) { w.WriteHeader(200); });
  auto open = NewHTTPAuthMiddleware("", "")->Middleware(ok);
  auto guarded = NewHTTPAuthMiddleware("admin", "s3cret")->Middleware(ok);
  auto user_only = NewHTTPAuthMiddleware("admin", "")->Middleware(ok);
  Request garbled = Get("");
  // Has the right scheme but text that is not Base64, so it is refused at decoding, before any
  // comparison.
  garbled.header.emplace_back("Authorization", "Basic !!!");
  const struct {
    const char* name;
    platform::http::HandlerPtr h;
    Request r;
    int want;
  } cases[] = {
      {"open without credentials", open, Get(""), 200},
      {"open with any credentials", open, WithAuth("x", "y"), 200},
      {"matching", guarded, WithAuth("admin", "s3cret"), 200},
      {"password with a colon", NewHTTPAuthMiddleware("a", "b:c")->Middleware(ok),
       WithAuth("a", "b:c"), 200},
      {"missing", guarded, Get(""), 401},
      {"wrong password", guarded, WithAuth("admin", "s3cre"), 401},
      {"wrong user", guarded, WithAuth("root", "s3cret"), 401},
      {"garbled", guarded, garbled, 401},
      {"empty password set", user_only, WithAuth("admin", ""), 200},
      {"user only, missing", user_only, Get(""), 401},
  };
  for (const auto& c : cases) {
    Recorder rec;
    c.h->ServeHTTP(rec, c.r);
    EXPECT_EQ(rec.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(GetHeader(rec.sent, "WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.name;
      EXPECT_EQ(rec.body, "Unauthorized\n") << c.name;
    }
  }
}

// Steps through a refusal: the handler blocks on the fake clock, nothing is sent, the clock moves
// by the delay, and the 401 follows.
TEST(HTTPAuthMiddleware, FailureWaitsTheDelay) {
  base::FakeClock clock;
  auto m = NewHTTPAuthMiddleware("admin", "pw", &clock);
  m->SetAuthFailDelay(200ms);
  auto h = m->Middleware(
      platform::http::HandlerFunc([](ResponseWriter& w, const Request&) { w.WriteHeader(200); }));
  Recorder rec;
  base::DoneSignal done;
  // Needs its own thread, since the handler returns only after this one has advanced the clock.
  std::thread t([&] {
    h->ServeHTTP(rec, Get(""));
    done.Close();
  });
  // Waits until the handler's timer is registered; advancing earlier would start the delay after
  // the jump, and the handler would go on waiting.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(rec.status, 0) << "nothing is answered before the delay";
  clock.Advance(200ms);
  // Thirty seconds of real time, as a limit for a handler that never wakes; the delay itself is
  // not measured by it.
  ASSERT_TRUE(done.WaitFor(30s));
  t.join();
  EXPECT_EQ(rec.status, 401);
}

}  // namespace
}  // namespace qev::util::net
