/*
 * Plays a scripted server against the client end of a connection. Each handshake needs two
 * threads, because Client blocks until the response is there: Accept answers in a std::async task
 * while the test thread calls Client. The frame tests wait for that task before they touch the
 * server's end, so two threads never read or write it at once. From then on they speak raw bytes,
 * building server frames with Frame and taking client frames apart with ReadClientFrame, so a
 * mistake made alike in the library's reader and writer would still show. Only Connect puts the
 * library at both ends.
 */
#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <future>

#include "base/bytes.h"
#include "base/conntest/conntest.h"
#include "base/strings.h"
#include "platform/tls/testpeer/testpeer.h"
#include "platform/websocket/frame.h"

namespace qev::platform::websocket {
namespace {

using base::Bytes;
using platform::tls::testpeer::HeaderOf;
using platform::tls::testpeer::ReadRequestHead;
using namespace std::chrono_literals;

// A test server's side of the handshake; `extra` follows the response in the same write.
std::string Accept(base::Conn& c, const std::string& extra = "") {
  // The whole request must be read first, since the accept value is computed from the key in it.
  // Reading it also leaves the stream at the client's first frame, which is where ReadClientFrame
  // starts.
  std::string head = ReadRequestHead(c);
  std::string resp =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(HeaderOf(head, "Sec-WebSocket-Key")) + "\r\n\r\n" + extra;
  (void)base::WriteAll(c, base::AsBytes(resp));  // the reader checks what arrives
  return head;
}

// Both ends after the handshake, with the request head the server saw, so that a test can check
// the headers afterwards.
struct WsPair {
  base::ConnPtr client, server;
  std::string request;
};

// A failed handshake is only recorded here and the pair is still returned, so callers go on with
// whatever Client gave them.
WsPair Connect() {
  auto tcp = platform::tls::testpeer::ConnectTCP();
  auto head = std::async([&] { return Accept(*tcp.server); });
  ClientResult c = Client(tcp.client, "relay.test:7000", "/~!qev", "http://relay.test:7000");
  EXPECT_FALSE(c.err) << c.err.Text();
  return {c.conn, NewConn(tcp.server, "", Role::kServer), head.get()};
}

// Runs the shared Conn suite with the library in both roles, which covers the masked and the
// unmasked direction together.
QEV_CONN_CONFORMANCE(WebSocket, [] {
  WsPair p = Connect();
  return base::conntest::Pair{p.client, p.server, nullptr};
});

// The resource must reach the request line as given, with "~" and "!" unescaped, and Host must
// keep its port.
TEST(WebSocketClient, RequestHead) {
  WsPair p = Connect();
  EXPECT_TRUE(p.request.starts_with("GET /~!qev HTTP/1.1\r\n")) << p.request;
  EXPECT_EQ(HeaderOf(p.request, "Host"), "relay.test:7000");
  EXPECT_EQ(HeaderOf(p.request, "Origin"), "http://relay.test:7000");
  EXPECT_EQ(HeaderOf(p.request, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderOf(p.request, "Sec-WebSocket-Version"), "13");
  // A key is 16 random bytes in base64: six groups of four characters, padding included, make 24.
  EXPECT_EQ(HeaderOf(p.request, "Sec-WebSocket-Key").size(), 24u);
}

// Each response breaks one step of the handshake, and the error must name that step. The "no
// upgrade" case also carries a wrong accept value, so it shows that the missing upgrade is
// reported first.
TEST(WebSocketClient, HandshakeRefusals) {
  const std::string ok_head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string response;
    const char* error;
  } cases[] = {
      {"not switching", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "bad status 403"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "did not upgrade"},
      {"wrong accept value", ok_head + "Sec-WebSocket-Accept: AAAA\r\n\r\n", "mismatched"},
      {"hang-up", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tcp = platform::tls::testpeer::ConnectTCP();
    auto server = std::async([&] {
      ReadRequestHead(*tcp.server);
      // the reader checks what arrives
      (void)base::WriteAll(*tcp.server, base::AsBytes(c.response));
      (void)tcp.server->Close();  // nothing to do if closing fails
    });
    // The server closes its end after answering, so the empty response of the "hang-up" case
    // reaches the client as end of stream instead of leaving it waiting.
    ClientResult r = Client(tcp.client, "h", "/", "http://h");
    server.get();
    ASSERT_TRUE(r.err);
    // Only a part of the text is compared, because refusals carry a prefix while errors of the
    // connection come through unchanged.
    EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
  }
}

// A server frame (unmasked unless `mask`).
Bytes Frame(uint8_t first, std::string_view payload, bool mask = false) {
  Bytes f = {first};
  uint8_t m = mask ? kMaskBit : 0;
  if (payload.size() < 126) {
    f.push_back(m | static_cast<uint8_t>(payload.size()));
  } else {
    // Only the 2-byte length form is built, so a payload may be at most 65535 bytes. A payload of
    // 300 gives the length bytes 1 and 44 (256 + 44).
    f.push_back(m | kLen16);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  }
  if (mask) f.insert(f.end(), {0, 0, 0, 0});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The defaults double as the result of a failed header read: a first byte of 0 matches none of the
// values the tests expect.
struct RawFrame {
  uint8_t first = 0;
  Bytes payload;  // unmasked
  bool masked = false;
};

// Reads one client frame as the wire carries it.
RawFrame ReadClientFrame(base::Conn& c) {
  uint8_t h[2];
  RawFrame f;
  if (base::ReadFull(c, h).err) return f;
  f.first = h[0];
  f.masked = h[1] & kMaskBit;
  // The low seven bits are either the length itself or a marker: 126 means that 2 more bytes hold
  // it, 127 that 8 do.
  uint64_t len = h[1] & kLenBits;
  if (len == kLen16 || len == kLen64) {
    uint8_t ext[8];
    size_t n = len == kLen16 ? 2 : 8;
    (void)base::ReadFull(c, std::span(ext, n));  // the test checks what follows
    len = n == 2 ? base::big_endian::Uint16(ext) : base::big_endian::Uint64(ext);
  }
  uint8_t key[4] = {};
  if (f.masked) (void)base::ReadFull(c, key);  // the test checks what follows
  f.payload.resize(len);
  (void)base::ReadFull(c, f.payload);  // the test checks what follows
  // The key repeats every four bytes, so payload byte 5 is unmasked with key byte 1.
  for (size_t i = 0; i < len; ++i) f.payload[i] ^= key[i & 3];
  return f;
}

TEST(WebSocketClient, EveryWriteIsOneMaskedBinaryMessage) {
  auto tcp = platform::tls::testpeer::ConnectTCP();
  auto accepted = std::async([&] { return Accept(*tcp.server); });
  ClientResult c = Client(tcp.client, "h", "/", "http://h");
  ASSERT_FALSE(c.err) << c.err.Text();
  accepted.get();
  // The sizes cover the three length forms: 1 and 125 fit the second header byte, 300 needs the
  // 2-byte field, and 70000 is past 65535 and needs the 8-byte one.
  for (size_t size : {size_t{1}, size_t{125}, size_t{300}, size_t{70000}}) {
    std::string data(size, 'd');
    // The frame is read on another thread while Write runs, as a large message may not fit the
    // socket buffers and Write would then block for good.
    auto frame = std::async([&] { return ReadClientFrame(*tcp.server); });
    ASSERT_FALSE(c.conn->Write(base::AsBytes(data)).err);
    RawFrame f = frame.get();
    EXPECT_EQ(f.first, kFin | kOpBinary) << size;
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(base::AsString(f.payload), data);
  }
}

// What the client's reader makes of a server's frames: data of any kind and fragmentation as
// one stream, pings answered, the close answered and then end of stream.
TEST(WebSocketClient, ReaderHandlesControlFramesAndFragments) {
  auto tcp = platform::tls::testpeer::ConnectTCP();
  Bytes frames;
  // The text message comes in three fragments, with a ping between the first two, which the RFC
  // allows for control frames. The last fragment is empty and must not look like end of stream.
  // The close payload 0x03e8 is status 1000.
  for (const Bytes& f : {Frame(kOpText, "hel"), Frame(kFin | kOpPing, "are you there"),
                         Frame(kOpContinuation, "lo "), Frame(kFin | kOpContinuation, ""),
                         Frame(kFin | kOpBinary, std::string(200, 'b')),
                         Frame(kFin | kOpPong, "unasked"), Frame(kFin | kOpClose, "\x03\xe8")}) {
    frames.insert(frames.end(), f.begin(), f.end());
  }
  // These three bytes are the two header bytes and the "h" of "hel", so the client must keep what
  // it read past the response and join it to the rest of the frame.
  std::string first(frames.begin(), frames.begin() + 3);  // sent with the 101 response
  auto accepted = std::async([&] { return Accept(*tcp.server, first); });
  ClientResult c = Client(tcp.client, "h", "/", "http://h");
  ASSERT_FALSE(c.err) << c.err.Text();
  accepted.get();
  // the reader checks what arrives
  (void)base::WriteAll(*tcp.server, std::span(frames).subspan(3));
  std::string got;
  base::Error end;
  uint8_t buf[64];
  // Bytes are appended before the error is looked at, so data returned together with an error
  // would count too. The 200-byte message needs at least four reads of this buffer.
  while (!end) {
    base::IoResult r = c.conn->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    end = r.err;
  }
  EXPECT_EQ(end, base::kEOF);
  EXPECT_EQ(got, "hello " + std::string(200, 'b'));
  // The replies were sent from inside the Read calls above and wait in the socket. Finding the
  // close straight after the pong also shows that the unasked pong got no answer.
  RawFrame pong = ReadClientFrame(*tcp.server);
  EXPECT_EQ(pong.first, kFin | kOpPong);
  EXPECT_EQ(base::AsString(pong.payload), "are you there");
  RawFrame close = ReadClientFrame(*tcp.server);
  EXPECT_EQ(close.first, kFin | kOpClose);
  EXPECT_EQ(base::AsString(close.payload), "\x03\xe8");
  EXPECT_EQ(c.conn->Read(buf).err, base::kEOF);
}

TEST(WebSocketClient, ProtocolViolationsEndReading) {
  // In order: a masked server frame, a reserved bit (0xc2 is FIN, 0x40 and binary), an undefined
  // opcode, a fragmented ping, and a ping one byte over the 125 allowed.
  for (const Bytes& bad :
       {Frame(kFin | kOpBinary, "x", /*mask=*/true), Frame(0xc2, "x"), Frame(kFin | 0x3, "x"),
        Frame(kOpPing, "no fin"), Frame(kFin | kOpPing, std::string(126, 'p'))}) {
    auto tcp = platform::tls::testpeer::ConnectTCP();
    auto accepted = std::async([&] { return Accept(*tcp.server); });
    ClientResult c = Client(tcp.client, "h", "/", "http://h");
    ASSERT_FALSE(c.err) << c.err.Text();
    accepted.get();
    (void)base::WriteAll(*tcp.server, bad);  // the reader checks what arrives
    uint8_t buf[8];
    base::Error err = c.conn->Read(buf).err;
    EXPECT_EQ(err.Text(), "websocket: protocol error");
    // The error is kept: after a violation the frame boundaries can no longer be relied on, so
    // reading must not resume.
    EXPECT_EQ(c.conn->Read(buf).err, err);
  }
}

// A read deadline that passes in the middle of a frame header leaves the frame readable.
TEST(WebSocketClient, TimeOutInsideAFrameResumes) {
  auto tcp = platform::tls::testpeer::ConnectTCP();
  auto accepted = std::async([&] { return Accept(*tcp.server); });
  ClientResult c = Client(tcp.client, "h", "/", "http://h");
  ASSERT_FALSE(c.err) << c.err.Text();
  accepted.get();
  // The header is four bytes long: 0x82, 126, 1, 44. Sending three cuts it inside the length
  // field, so a reader that dropped them at the time-out would take 44 for the start of a new
  // frame.
  Bytes f = Frame(kFin | kOpBinary, std::string(300, 'z'));
  (void)base::WriteAll(*tcp.server, std::span(f).first(3));  // the reader checks what arrives
  (void)c.conn->SetReadDeadline(base::Now() + 50ms);  // fails only when closed or without deadlines
  uint8_t buf[512];
  EXPECT_TRUE(base::IsTimeout(c.conn->Read(buf).err));
  (void)c.conn->SetReadDeadline({});  // fails only when closed or without deadlines
  (void)base::WriteAll(*tcp.server, std::span(f).subspan(3));  // the reader checks what arrives
  std::string got(300, '\0');
  EXPECT_FALSE(base::ReadFull(*c.conn, base::AsWritableBytes(got)).err);
  EXPECT_EQ(got, std::string(300, 'z'));
}

}  // namespace
}  // namespace qev::platform::websocket
