#include "platform/http/server.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "base/pipe.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/task_faults.h"
#include "base/testutil/watchdog.h"
#include "platform/http/testcases.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::platform::http {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port of its own, serving on a thread until the end of the test.
class TestServer {
 public:
  explicit TestServer(HandlerPtr h, ServerOptions opts = {}, bool with_tls = false) {
    opts.handler = std::move(h);
    opts.error_log = [this](const std::string& line) {
      base::MutexLock lock(mu_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<Server>(std::move(opts));
    base::ListenResult l = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(l.err);
    addr_ = l.listener->Addr().String();
    base::ListenerPtr listener = l.listener;
    if (with_tls) {
      const auto& pki = tls::testpeer::TestPKI();
      listener = NewTLSListener(listener, {{pki.server.cert_pem, pki.server.key_pem}, {}});
    }
    serving_ = std::thread([this, listener] { result_ = server_->Serve(listener); });
  }
  ~TestServer() { (void)Stop(); }  // nothing to do if closing fails

  base::Error Stop() {
    (void)server_->Close();  // nothing to do if closing fails
    if (serving_.joinable()) serving_.join();
    return result_;
  }
  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  std::string Log() {
    base::MutexLock lock(mu_);
    return log_;
  }

  base::ConnPtr Dial() const {
    base::ConnResult c = base::DialTCP(addr_);
    EXPECT_FALSE(c.err);
    (void)c.conn->SetDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
    return c.conn;
  }

  // Writes `wire` on a new connection and reads until the server closes it.
  std::string Exchange(std::string_view wire) const {
    base::ConnPtr c = Dial();
    (void)base::WriteAll(*c, base::AsBytes(wire));  // the reader checks what arrives
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      base::IoResult r = c->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    return got;
  }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread serving_;
  base::Error result_;
  base::Mutex mu_;
  std::string log_ GUARDED_BY(mu_);
};

HandlerPtr Body(std::string text, int status = 200) {
  return HandlerFunc([=](ResponseWriter& w, const Request&) {
    if (status != 200) w.WriteHeader(status);
    (void)w.Write(base::AsBytes(text));  // the reader checks what arrives
  });
}

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

TEST(Server, FramesAnswersByWhatTheHandlerWrote) {
  std::string big(10000, 'b');
  const struct {
    const char* name;
    HandlerPtr h;
    std::string request;
    int status;
    std::string length, encoding, type, body;
  } cases[] = {
      {"short text", Body("hello"), Get("/"), 200, "5", "", "text/plain; charset=utf-8", "hello"},
      {"html is sniffed", Body("<html><body>x"), Get("/"), 200, "13", "",
       "text/html; charset=utf-8", "<html><body>x"},
      {"long body is chunked", Body(big), Get("/"), 200, "", "chunked", "text/plain; charset=utf-8",
       big},
      {"nothing written", HandlerFunc([](ResponseWriter&, const Request&) {}), Get("/"), 200, "0",
       "", "", ""},
      {"no content", Body("", 204), Get("/"), 204, "", "", "", ""},
      {"own content type", HandlerFunc([](ResponseWriter& w, const Request&) {
         SetHeader(w.Header(), "Content-Type", "application/json");
         (void)w.Write(base::AsBytes("{}"));  // the reader checks what arrives
       }),
       Get("/"), 200, "2", "", "application/json", "{}"},
  };
  for (const auto& c : cases) {
    TestServer s(c.h);
    base::ConnPtr conn = s.Dial();
    (void)base::WriteAll(*conn, base::AsBytes(c.request));  // the reader checks what arrives
    ResponseResult r = ReadResponse(*conn, false);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.response.status, c.status) << c.name;
    EXPECT_EQ(r.response.Header("Content-Length"), c.length) << c.name;
    EXPECT_EQ(r.response.Header("Transfer-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(r.response.Header("Content-Type"), c.type) << c.name;
    EXPECT_FALSE(r.response.Header("Date").empty()) << c.name;
    EXPECT_EQ(r.response.body, c.body) << c.name;
  }
  // HEAD: the headers of GET, no body (read raw: a response parser would wait for the body).
  TestServer s(Body("hello"));
  std::string got = s.Exchange("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

TEST(Server, HeaderValuesCannotAddHeaders) {
  TestServer s(HandlerFunc([](ResponseWriter& w, const Request& r) {
    SetHeader(w.Header(), "X-Echo", r.Query("v"));
    SetHeader(w.Header(), "X-Kept", "yes");
    w.WriteHeader(200);
  }));
  std::string got = s.Exchange(Get("/?v=a%0d%0aSet-Cookie:%20x=1", "Connection: close\r\n"));
  EXPECT_EQ(got.find("Set-Cookie"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Echo"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Kept: yes"), std::string::npos) << got;
}

TEST(Server, KeepsConnectionsAndAnswersPipelinedRequestsInOrder) {
  TestServer s(HandlerFunc([](ResponseWriter& w, const Request& r) {
    (void)w.Write(base::AsBytes(r.path + "?" + r.raw_query));  // the reader checks what arrives
  }));
  base::ConnPtr c = s.Dial();
  // the reader checks what arrives
  (void)base::WriteAll(*c, base::AsBytes(Get("/a%20b?x=1") + Get("/second")));
  ResponseResult first = ReadResponse(*c, false);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.response.body, "/a b?x=1");
  // The second answer may already sit in the first read's leftover bytes.
  auto [ours, peer] = base::NewPipe();
  std::thread feed([&, peer = peer] {
    (void)base::WriteAll(*peer, base::AsBytes(first.leftover));  // the reader checks what arrives
    uint8_t buf[4096];
    for (;;) {
      base::IoResult r = c->Read(buf);
      if (r.n && base::WriteAll(*peer, std::span(buf, r.n)).err) break;
      if (r.err) break;
    }
    (void)peer->Close();  // nothing to do if closing fails
  });
  ResponseResult second = ReadResponse(*ours, false);
  (void)c->Close();  // nothing to do if closing fails
  feed.join();
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.response.body, "/second?");

  std::string closing = s.Exchange(Get("/", "Connection: close\r\n"));
  EXPECT_NE(closing.find("Connection: close\r\n"), std::string::npos) << closing;
}

// Reads the whole body and answers with its length and text.
HandlerPtr EchoBody() {
  return HandlerFunc([](ResponseWriter& w, const Request& r) {
    std::string got;
    uint8_t buf[7];
    for (;;) {
      base::IoResult n = r.body->Read(buf);
      got.append(reinterpret_cast<char*>(buf), n.n);
      if (n.err) {
        if (n.err != base::kEOF) got += "<" + n.err.Text() + ">";
        break;
      }
    }
    // the reader checks what arrives
    (void)w.Write(base::AsBytes(std::to_string(r.content_length) + ":" + got));
  });
}

TEST(Server, StreamsRequestBodies) {
  TestServer s(EchoBody());
  const struct {
    const char* name;
    std::string wire;
    std::string want;  // the answer's body, or a status line for a refusal
  } cases[] = {
      {"length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world",
       "11:hello world"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "-1:hello world"},
      {"none", Get("/", "Connection: close\r\n"), "0:"},
      // A trailer field longer than the parser stores fails the body's read, and only that.
      {"trailer over a field's size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Trailer: " +
           std::string(70 * 1024, 't') + "\r\n\r\n",
       "-1:hello<http: malformed request body: header limit exceeded>"},
      {"cut short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nhello", ""},
  };
  for (const auto& c : cases) {
    base::ConnPtr conn = s.Dial();
    (void)base::WriteAll(*conn, base::AsBytes(c.wire));  // the reader checks what arrives
    if (std::string_view(c.name) == "cut short") {
      // nothing to do if closing fails
      (void)conn->Close();  // the handler's read ends with an error; nothing to check on this side
      continue;
    }
    ResponseResult r = ReadResponse(*conn, false);
    ASSERT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.response.body, c.want) << c.name;
  }
}

TEST(Server, ContinuesOnlyWhenTheHandlerReadsTheBody) {
  TestServer s(HandlerFunc([](ResponseWriter& w, const Request& r) {
    if (r.path == "/read") {
      uint8_t buf[16];
      (void)base::ReadFull(*r.body, std::span(buf, 4));  // the test checks what follows
    }
    (void)w.Write(base::AsBytes("done"));  // the reader checks what arrives
  }));
  std::string head = "Content-Length: 4\r\nExpect: 100-continue\r\n";
  {
    base::ConnPtr c = s.Dial();
    // the reader checks what arrives
    (void)base::WriteAll(*c, base::AsBytes("POST /read HTTP/1.1\r\nHost: x\r\n" + head + "\r\n"));
    ResponseResult interim = ReadResponse(*c, false);
    ASSERT_FALSE(interim.err);
    EXPECT_EQ(interim.response.status, 100);
    (void)base::WriteAll(*c, base::AsBytes("body"));  // the reader checks what arrives
    // What followed the interim answer in its read, then the rest of the connection.
    std::string rest = interim.leftover;
    uint8_t buf[1024];
    while (rest.find("done") == std::string::npos) {
      base::IoResult r = c->Read(buf);
      rest.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    EXPECT_NE(rest.find("200 OK"), std::string::npos) << rest;
  }
  // Answered without reading: no 100, and the connection closes after the answer.
  std::string got = s.Exchange("POST /skip HTTP/1.1\r\nHost: x\r\n" + head + "\r\n");
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST(Server, UnreadBodiesAreReadAwayOrEndTheConnection) {
  TestServer s(Body("ok"));
  // A small unread body: both requests are answered on one connection.
  std::string small = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  std::string two = s.Exchange(small + Get("/", "Connection: close\r\n"));
  size_t first = two.find("HTTP/1.1 200 OK");
  EXPECT_NE(two.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << two;
  // A large one announced: the answer says the connection closes.
  std::string big = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nabc";
  std::string got = s.Exchange(big);
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST(Server, RefusesMalformedRequests) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  TestServer s(Body("never"), opts);
  const struct {
    const char* name;
    std::string wire;
    const char* status;
  } cases[] = {
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge head", Get("/", "X-Big: " + std::string(4000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    std::string got = s.Exchange(c.wire);
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
    EXPECT_EQ(got.find("never"), std::string::npos) << c.name;
  }
}

TEST(Server, HeadsOverTheLimitAre431AndTheServerGoesOn) {
  TestServer s(Body("served"));  // the default limit of 1 MiB
  struct Case {
    std::string name, target, fields;
    int status;  // 0: served
  };
  std::vector<Case> cases;
  for (const testing::HeadSize& h : testing::HeadSizes()) {
    cases.push_back({h.name, "/", h.fields, h.status});
  }
  cases.push_back({"a value just below what a field holds", "/",
                   "X-Long: " + std::string(65000, 'v') + "\r\n", 0});
  cases.push_back({"a target of 100 KiB", "/" + std::string(100 * 1024, 't'), "", 0});
  for (const Case& c : cases) {
    std::string got = s.Exchange(Get(c.target, c.fields + "Connection: close\r\n"));
    std::string status = c.status == 0 ? "200" : std::to_string(c.status);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + status)) << c.name << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("served") != std::string::npos, c.status == 0) << c.name;
  }
  EXPECT_TRUE(s.Exchange(Get("/", "Connection: close\r\n")).starts_with("HTTP/1.1 200 OK"));
}

TEST(Server, RefusesFramingThatHTTP11Refuses) {
  std::atomic<int> calls{0};
  TestServer s(HandlerFunc([&](ResponseWriter& w, const Request&) {
    ++calls;
    (void)w.Write(base::AsBytes("served"));  // the reader checks what arrives
  }));
  // What follows a refused head must never be taken as a request of its own.
  const std::string second = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [](std::string fields, std::string body = "abc") {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
  };
  const struct {
    const char* name;
    std::string wire;
    const char* status;
  } refused[] = {
      {"unknown coding beside a length",
       post("Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n"), "400"},
      {"chunked beside a length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"), "400"},
      {"length beside chunked",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), "400"},
      {"gzip alone", post("Transfer-Encoding: gzip\r\n"), "501"},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), "501"},
      {"gzip, then chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), "501"},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), "501"},
      {"coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"two Host fields beside an absolute target",
       "GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "400"},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400"},
      {"Host with user information", "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", "400"},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "400"},
      {"Host with a port that is no number", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", "400"},
      {"Host with two colons", "GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", "400"},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "400"},
      {"Host with IPv4 in brackets", "GET / HTTP/1.1\r\nHost: [127.0.0.1]:80\r\n\r\n", "400"},
      {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", "400"},
  };
  for (const auto& c : refused) {
    std::string got = s.Exchange(c.wire + second);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << got;
    size_t first = got.find("HTTP/1.1 ");
    EXPECT_EQ(got.find("HTTP/1.1 ", first + 1), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(calls, 0);

  const std::string close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string wire;
  } served[] = {
      {"chunked", post("Transfer-Encoding: Chunked\r\n" + close, "0\r\n\r\n")},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n" + close + "\r\n"},
      {"name and port", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n" + close + "\r\n"},
      {"IPv4", "GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n" + close + "\r\n"},
      {"IPv6 and port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + close + "\r\n"},
      {"escaped name", "GET / HTTP/1.1\r\nHost: a%2Db.example\r\n" + close + "\r\n"},
  };
  for (const auto& c : served) {
    std::string got = s.Exchange(c.wire);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << c.name << ": " << got;
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(served)));
}

// A connection that gets no task (none could start, or there was no memory for its work) is
// closed alone, without an answer; the server goes on serving the next one.
TEST(Server, ConnectionRefusedForWantOfATaskAloneIsClosed) {
  const struct {
    const char* name;
    size_t failing_starts;
    HandlerPtr handler;
  } cases[] = {
      {"no task", 1, Body("hello")},
      {"no memory", 0, HandlerFunc([](ResponseWriter&, const Request& r) {
         if (r.path == "/huge") throw std::bad_alloc();
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s(c.handler);
    base::testutil::FailTaskStarts(c.failing_starts);
    EXPECT_EQ(s.Exchange(Get("/huge", "Connection: close\r\n")), "");
    base::testutil::FailTaskStarts(0);
    EXPECT_NE(s.Exchange(Get("/", "Connection: close\r\n")).find("HTTP/1.1 200 OK"),
              std::string::npos);
  }
}

// The bound reached and left: beyond max_conns a connection is closed as it is accepted, and
// once one of those served has ended, a new one is served again.
TEST(Server, ConnectionsBeyondTheBoundAreClosedUntilOneEnds) {
  ServerOptions opts;
  opts.max_conns = 2;
  TestServer s(Body("hello"), opts);
  base::ConnPtr first = s.Dial(), second = s.Dial();  // idle: no head yet
  EXPECT_EQ(s.Exchange(Get("/", "Connection: close\r\n")), "");
  (void)first->Close();  // nothing to do if closing fails
  EXPECT_TRUE(base::testutil::WaitUntil(
      [&] {
        return s.Exchange(Get("/", "Connection: close\r\n")).find("HTTP/1.1 200 OK") !=
               std::string::npos;
      },
      "a connection served again"));
}

TEST(Server, DropsAClientThatSendsNoHead) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  TestServer s(Body("x"), opts);
  // The connection ends well before the test's own 20 s deadline.
  base::Time start = base::Now();
  EXPECT_EQ(s.Exchange("GET / HT"), "");
  EXPECT_LT(base::Now() - start, 15s);
}

TEST(Server, CloseEndsServeAndEveryConnection) {
  base::DoneSignal in_handler;
  TestServer* self = nullptr;
  TestServer s(HandlerFunc([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/close") {
      // Closing from a handler's own task returns at once.
      (void)self->server().Close();  // nothing to do if closing fails
      return;
    }
    in_handler.Close();
    uint8_t buf[1];
    // the test checks what follows
    (void)r.body->Read(buf);  // blocks until the server closes the connection
  }));
  self = &s;
  size_t tasks_before = base::LiveTaskCount();
  base::ConnPtr idle = s.Dial();
  base::ConnPtr busy = s.Dial();
  // the reader checks what arrives
  (void)base::WriteAll(*busy,
                       base::AsBytes("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(in_handler.WaitFor(20s));
  base::ConnPtr closer = s.Dial();
  (void)base::WriteAll(*closer, base::AsBytes(Get("/close")));  // the reader checks what arrives
  EXPECT_EQ(s.Stop(), kErrServerClosed);
  uint8_t buf[16];
  EXPECT_TRUE(idle->Read(buf).err);
  EXPECT_TRUE(busy->Read(buf).err);
  EXPECT_TRUE(base::WaitLiveTaskCount(tasks_before));
  EXPECT_EQ(s.server().Serve(base::ListenTCP("127.0.0.1:0").listener), kErrServerClosed);
}

TEST(Server, HandlerExceptionsDropTheConnection) {
  TestServer s(
      HandlerFunc([](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); }));
  EXPECT_EQ(s.Exchange(Get("/")), "");
  EXPECT_NE(s.Log().find("boom"), std::string::npos);
}

TEST(Server, ServesTLSWithTheServerNameOfTheHandshake) {
  TestServer s(HandlerFunc([](ResponseWriter& w, const Request& r) {
                 // the reader checks what arrives
                 (void)w.Write(base::AsBytes((r.tls ? "tls " : "plain ") + r.tls_server_name));
               }),
               {}, true);
  tls::ClientConfig cfg;
  cfg.server_name = "localhost";
  tls::CertPool roots;
  roots.AppendCertsFromPEM(tls::testpeer::TestPKI().ca.cert_pem);
  cfg.roots = roots;
  tls::TLSConnPtr c = tls::Client(s.Dial(), cfg);
  (void)base::WriteAll(*c, base::AsBytes(Get("/")));  // the reader checks what arrives
  ResponseResult r = ReadResponse(*c, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.body, "tls localhost");
  (void)c->Close();  // nothing to do if closing fails

  // A client that is no TLS client at all fails its handshake, which is logged.
  EXPECT_EQ(s.Exchange(Get("/")).find("HTTP/1.1"), std::string::npos);
  EXPECT_NE(s.Log().find("TLS handshake error"), std::string::npos);
}

}  // namespace
}  // namespace qev::platform::http
