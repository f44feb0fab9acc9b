/*
 * Runs the reader and the writer of HTTP heads against a peer thread at the other end of a pipe,
 * and checks the form encoding by itself. For the reader, the peer sends a fixed text and closes,
 * so a case can also end in the middle of a message. For the writer, the peer collects all it
 * receives, which shows that refused requests sent nothing.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "platform/http/client.h"

namespace qev::platform::http {
namespace {

using namespace std::chrono_literals;

// Reads one response from a peer that sends `wire` and then closes.
ResponseResult ReadFrom(const std::string& wire, bool to_connect) {
  auto [ours, peer] = base::NewPipe();
  // The peer writes on its own thread, so the test does not depend on the pipe taking the whole
  // text before anyone reads.
  std::thread sender([peer = peer, wire] {
    (void)base::WriteAll(*peer, base::AsBytes(wire));  // the reader checks what arrives
    (void)peer->Close();                               // nothing to do if closing fails
  });
  ResponseResult r = ReadResponse(*ours, to_connect);
  (void)ours->Close();  // nothing to do if closing fails
  // Joined only after our end is closed, so that the test does not wait on a peer still writing
  // what nobody reads.
  sender.join();
  return r;
}

// Each case fixes where the body stops and the leftover starts. With a length of 5, "denied"
// splits into the body "denie" and a "d" that stays in front of the next response. Without a
// length the body runs until the peer closes, so nothing can be left over.
TEST(ReadResponse, BodiesAndLeftovers) {
  struct Case {
    const char* name;
    std::string wire;
    bool to_connect;
    int status;
    std::string body, leftover;
  } cases[] = {
      {"tunnel established, any reason, bytes after the head kept",
       "HTTP/1.1 200 Whatever\r\nContent-Length: 99\r\n\r\ntunnel bytes", true, 200, "",
       "tunnel bytes"},
      {"tunnel without a length", "HTTP/1.0 200 OK\r\n\r\nX", true, 200, "", "X"},
      {"refusal with a body, then the next response",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\ndeniedHTTP/1.1 2",
       true, 407, "denie", "dHTTP/1.1 2"},
      {"chunked refusal",
       "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\nnext",
       true, 403, "abc", "next"},
      {"refusal whose body runs to the end", "HTTP/1.0 502 Bad Gateway\r\n\r\nall of it", true, 502,
       "all of it", ""},
      {"switching protocols has no body", "HTTP/1.1 101 Switching Protocols\r\n\r\n\x82\x01x",
       false, 101, "", "\x82\x01x"},
      {"200 to another request has its body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokmore",
       false, 200, "ok", "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseResult r = ReadFrom(c.wire, c.to_connect);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.status, c.status);
    EXPECT_EQ(r.response.body, c.body);
    EXPECT_EQ(r.leftover, c.leftover);
  }
}

// The two headers differ only in case and must stay separate entries: the lookup gives the first,
// "Negotiate abc", while the second is still found at index 1.
TEST(ReadResponse, HeadersInOrder) {
  ResponseResult r = ReadFrom(
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate abc\r\nproxy-authenticate: Basic\r\n"
      "Content-Length: 0\r\n\r\n",
      true);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response.reason, "Auth");
  EXPECT_EQ(r.response.Header("PROXY-AUTHENTICATE"), "Negotiate abc");
  ASSERT_EQ(r.response.headers.size(), 3u);
  EXPECT_EQ(r.response.headers[1].second, "Basic");
}

// The same closing by the peer gives different errors by position: `kEOF` when no byte came,
// `kErrUnexpectedEOF` inside the head or after 3 of 10 body bytes.
TEST(ReadResponse, Failures) {
  EXPECT_EQ(ReadFrom("", true).err, base::kEOF);
  EXPECT_EQ(ReadFrom("HTTP/1.1 200 OK\r\nVia: x", true).err, base::kErrUnexpectedEOF);
  EXPECT_EQ(ReadFrom("HTTP/1.1 407 No\r\nContent-Length: 10\r\n\r\nabc", true).err,
            base::kErrUnexpectedEOF);
  base::Error garbage = ReadFrom("SSH-2.0-OpenSSH\r\n\r\n", true).err;
  // Just the fixed part of the text is compared, since the reason after it is worded by Beast.
  EXPECT_NE(garbage.Text().find("malformed HTTP response"), std::string::npos) << garbage.Text();
  // The connection's own error comes back unchanged.
  auto [ours, peer] = base::NewPipe();
  (void)ours->SetReadDeadline(base::Now() - 1s);  // fails only when closed or without deadlines
  // The deadline is already a second past and the peer sends nothing, so the read can end only by
  // the timeout.
  EXPECT_EQ(ReadResponse(*ours, true).err, base::kErrTimeout);
}

TEST(WriteRequest, HeadAsTextAndNoInjection) {
  auto [ours, peer] = base::NewPipe();
  std::string got;
  // Reads until an error, which closing our end brings about. `got` is shared without a lock, so
  // it may be looked at only after the join.
  std::thread reader([peer = peer, &got] {
    uint8_t buf[512];
    for (;;) {
      auto r = peer->Read(buf);
      // Appended before the error is looked at, so that bytes arriving together with the end are
      // kept.
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return;
    }
  });
  EXPECT_FALSE(WriteRequest(*ours, "CONNECT", "relay.test:7000",
                            {{"Host", "relay.test:7000"}, {"User-Agent", "Mozilla/5.0"}}));
  // Three ways to break the head: a line break in the target, a blank in the target and a line
  // break in a header value.
  for (const auto& [target, value] : std::vector<std::pair<std::string, std::string>>{
           {"relay.test:7000\r\nX-Evil: 1", "v"}, {"a b", "v"}, {"ok:1", "v\r\nX-Evil: 1"}}) {
    EXPECT_TRUE(WriteRequest(*ours, "CONNECT", target, {{"Host", value}}));
  }
  (void)ours->Close();  // nothing to do if closing fails
  reader.join();
  // The one valid request is all that arrived, so the three refused ones did not write even a part
  // of their heads.
  EXPECT_EQ(got,
            "CONNECT relay.test:7000 HTTP/1.1\r\nHost: relay.test:7000\r\nUser-Agent: "
            "Mozilla/5.0\r\n\r\n");
}

// The pairs come out ordered by key, whatever order they were given in. A blank becomes "+", "é"
// becomes its two UTF-8 bytes as %C3%A9, and an empty value keeps its "scope=".
TEST(EncodeForm, SortedAndEscaped) {
  EXPECT_EQ(EncodeForm({{"scope", ""}, {"grant_type", "client_credentials"}, {"a b", "x&y=z/é"}}),
            "a+b=x%26y%3Dz%2F%C3%A9&grant_type=client_credentials&scope=");
}

}  // namespace
}  // namespace qev::platform::http
