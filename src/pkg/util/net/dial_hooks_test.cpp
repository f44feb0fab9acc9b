// The marker and WebSocket hooks, alone and in the hook chains of the relay-server dial,
// checked on the bytes the server sees; the WebSocket side also against python3-websockets.
#include "pkg/util/net/dial_hooks.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/testutil/watchdog.h"
#include "platform/tls/testpeer/scripts.h"
#include "platform/tls/testpeer/testpeer.h"
#include "platform/websocket/websocket.h"
#include "vantik/net/shared_conn.h"

namespace qev::util::net {
namespace {

using namespace std::chrono_literals;
namespace testpeer = platform::tls::testpeer;
namespace tls = platform::tls;
namespace vnet = vantik::net;

using base::testutil::kWatchdog;

// A relay stand-in on loopback that runs `serve` on each connection, within a watchdog.
struct Relay : testpeer::LoopbackServer {
  explicit Relay(std::function<void(base::ConnPtr)> serve)
      : LoopbackServer([serve](base::ConnPtr c) {
          // fails only when closed or without deadlines
          (void)c->SetDeadline(base::Now() + kWatchdog);
          serve(c);
        }) {}
};

tls::ClientConfig RelayTLS(const std::string& name = "relay.test") {
  tls::ClientConfig c;
  c.server_name = name;
  c.roots.emplace();
  c.roots->AppendCertsFromPEM(testpeer::TestPKI().ca.cert_pem);
  return c;
}

tls::ServerConfig RelayServerTLS() {
  return {{testpeer::TestPKI().server.cert_pem, testpeer::TestPKI().server.key_pem}, std::nullopt};
}

// The hooks the tunnel client adds for each transport, in the order it adds them.
std::vector<vnet::DialOption> RelayHooks(const std::string& protocol,
                                         std::optional<tls::ClientConfig> tls_cfg,
                                         bool marker_off) {
  bool tls_on = tls_cfg.has_value();
  auto first_byte = vnet::WithAfterHook({10, DialHookCustomTLSHeadByte(tls_on, marker_off)});
  if (protocol == "websocket") {
    return {vnet::WithAfterHook({10, DialHookWebsocket("tcp", "")}), first_byte,
            vnet::WithTLSConfig(tls_cfg)};
  }
  if (protocol == "wss") {
    return {vnet::WithTLSConfigAndPriority(100, tls_cfg),
            vnet::WithAfterHook({110, DialHookWebsocket("tcp", tls_cfg->server_name)})};
  }
  return {first_byte, vnet::WithTLSConfig(tls_cfg)};
}

std::string ReadN(base::Conn& c, size_t n) {
  std::string s(n, '\0');
  base::IoResult r = base::ReadFull(c, base::AsWritableBytes(s));
  return r.err ? base::Concat({"<", r.err.Text(), ">"}) : s;
}

TEST(DialHookCustomTLSHeadByte, WrittenOnlyWithTLSAndNotSwitchedOff) {
  struct Case {
    bool tls, off;
    bool marker;
  } cases[] = {
      {true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    auto tcp = testpeer::ConnectTCP();
    vnet::HookResult r =
        DialHookCustomTLSHeadByte(c.tls, c.off)(base::Background(), tcp.client, "x");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.conn, tcp.client) << "the connection passes through";
    (void)base::WriteAll(*tcp.client, base::AsBytes("!"));  // the reader checks what arrives
    EXPECT_EQ(ReadN(*tcp.server, 1), c.marker ? "\x17" : "!") << c.tls << c.off;
  }
}

TEST(RelayHookChains, MarkerAndTLSOverTCP) {
  for (bool marker_off : {false, true}) {
    SCOPED_TRACE(marker_off ? "marker switched off" : "marker on");
    std::promise<std::string> first;
    std::promise<uint8_t> record;
    Relay relay([&](base::ConnPtr raw) {
      if (!marker_off) first.set_value(ReadN(*raw, 1));
      // What follows is the TLS handshake itself: a handshake record (0x16) first.
      auto peek = vnet::NewSharedConn(raw);
      uint8_t type = 0;
      (void)base::ReadFull(*peek.reader, {&type, 1});  // the test checks what follows
      record.set_value(type);
      auto s = tls::Server(peek.conn, RelayServerTLS());
      // the reader checks what arrives
      if (ReadN(*s, 4) == "ping") (void)base::WriteAll(*s, base::AsBytes("pong"));
    });
    auto c = vnet::Dial(relay.Addr(), RelayHooks("tcp", RelayTLS(), marker_off));
    ASSERT_FALSE(c.err) << c.err.Text();
    (void)base::WriteAll(*c.conn, base::AsBytes("ping"));  // the reader checks what arrives
    EXPECT_EQ(ReadN(*c.conn, 4), "pong");
    if (!marker_off) {
      EXPECT_EQ(first.get_future().get(), "\x17");
    }
    EXPECT_EQ(record.get_future().get(), 0x16);
  }
  // TLS off: no marker and no TLS, the bytes go as they are.
  // the reader checks what arrives
  Relay plain([](base::ConnPtr raw) { (void)base::WriteAll(*raw, base::AsBytes(ReadN(*raw, 4))); });
  auto c = vnet::Dial(plain.Addr(), RelayHooks("tcp", std::nullopt, false));
  ASSERT_FALSE(c.err) << c.err.Text();
  (void)base::WriteAll(*c.conn, base::AsBytes("raw!"));  // the reader checks what arrives
  EXPECT_EQ(ReadN(*c.conn, 4), "raw!");
}

// "websocket" with TLS: the WebSocket runs on the socket, the marker and TLS inside it.
TEST(RelayHookChains, TLSInsideWebSocket) {
  std::promise<std::string> head, first;
  Relay relay([&](base::ConnPtr raw) {
    std::string h = testpeer::ReadRequestHead(*raw);
    head.set_value(h);
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        platform::websocket::AcceptKey(testpeer::HeaderOf(h, "Sec-WebSocket-Key")) + "\r\n\r\n";
    (void)base::WriteAll(*raw, base::AsBytes(resp));  // the reader checks what arrives
    auto ws = platform::websocket::NewConn(raw, "", platform::websocket::Role::kServer);
    first.set_value(ReadN(*ws, 1));
    auto s = tls::Server(ws, RelayServerTLS());
    // the reader checks what arrives
    if (ReadN(*s, 4) == "ping") (void)base::WriteAll(*s, base::AsBytes("pong"));
  });
  auto c = vnet::Dial(relay.Addr(), RelayHooks("websocket", RelayTLS(), false));
  ASSERT_FALSE(c.err) << c.err.Text();
  (void)base::WriteAll(*c.conn, base::AsBytes("ping"));  // the reader checks what arrives
  EXPECT_EQ(ReadN(*c.conn, 4), "pong");
  std::string h = head.get_future().get();
  EXPECT_TRUE(h.starts_with("GET /~!qev HTTP/1.1\r\n")) << h;
  EXPECT_EQ(testpeer::HeaderOf(h, "Host"), relay.Addr()) << "the dial address, port included";
  EXPECT_EQ(testpeer::HeaderOf(h, "Origin"), "http://" + relay.Addr());
  EXPECT_EQ(first.get_future().get(), "\x17");
}

// "wss": TLS on the socket, the WebSocket inside it, addressed to the server name without a
// port, and no marker.
TEST(RelayHookChains, WebSocketInsideTLS) {
  std::promise<std::string> head;
  std::promise<uint8_t> record;
  Relay relay([&](base::ConnPtr raw) {
    auto peek = vnet::NewSharedConn(raw);
    uint8_t type = 0;
    (void)base::ReadFull(*peek.reader, {&type, 1});  // the test checks what follows
    record.set_value(type);
    auto s = tls::Server(peek.conn, RelayServerTLS());
    std::string h = testpeer::ReadRequestHead(*s);
    head.set_value(h);
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        platform::websocket::AcceptKey(testpeer::HeaderOf(h, "Sec-WebSocket-Key")) + "\r\n\r\n";
    (void)base::WriteAll(*s, base::AsBytes(resp));  // the reader checks what arrives
    auto ws = platform::websocket::NewConn(s, "", platform::websocket::Role::kServer);
    // the reader checks what arrives
    if (ReadN(*ws, 4) == "ping") (void)base::WriteAll(*ws, base::AsBytes("pong"));
  });
  auto c = vnet::Dial(relay.Addr(), RelayHooks("wss", RelayTLS("relay.test"), false));
  ASSERT_FALSE(c.err) << c.err.Text();
  (void)base::WriteAll(*c.conn, base::AsBytes("ping"));  // the reader checks what arrives
  EXPECT_EQ(ReadN(*c.conn, 4), "pong");
  EXPECT_EQ(record.get_future().get(), 0x16) << "TLS first, no marker";
  std::string h = head.get_future().get();
  EXPECT_TRUE(h.starts_with("GET /~!qev HTTP/1.1\r\n")) << h;
  EXPECT_EQ(testpeer::HeaderOf(h, "Host"), "relay.test");
  EXPECT_EQ(testpeer::HeaderOf(h, "Origin"), "http://relay.test");
}

// A server that accepts and never answers the upgrade cannot hold the dial past its time-out.
TEST(DialHookWebsocket, SilentServerFailsWithinTheTimeOut) {
  Relay silent([](base::ConnPtr raw) {
    uint8_t buf[256];
    while (!raw->Read(buf).err) {
    }
  });
  auto dialed = std::async(std::launch::async, [&] {
    return vnet::Dial(silent.Addr(), {vnet::WithAfterHook({10, DialHookWebsocket("tcp", "")}),
                                      vnet::WithTimeout(300ms)});
  });
  ASSERT_EQ(dialed.wait_for(kWatchdog), std::future_status::ready);
  base::Error err = dialed.get().err;
  EXPECT_TRUE(base::IsTimeout(err)) << err.Text();
}

// Against python3-websockets: the path, Host and Origin it sees, one binary message per write,
// and with "websocket" and TLS on, the marker as a message of its own before the TLS records.
class PythonWebSocketServer {
 public:
  explicit PythonWebSocketServer(bool with_tls) {
    std::string script = dir_.Write("ws_server.py", testpeer::kWebSocketServerScript);
    std::vector<std::string> argv = {testpeer::Python(), script, std::to_string(port_.port())};
    if (with_tls) {
      argv.push_back(testpeer::TestPKI().server_cert_file);
      argv.push_back(testpeer::TestPKI().server_key_file);
    }
    proc_ = std::make_unique<testpeer::Process>(argv, dir_.path() + "/ws.log");
  }
  static bool Available() {
    if (testpeer::Python().empty()) return false;
    return system((testpeer::Python() + " -c 'import websockets' 2>/dev/null").c_str()) == 0;
  }
  bool Ready() { return proc_->Started() && testpeer::WaitForTCP(port_.port()); }
  std::string Addr() const { return port_.Addr(); }
  int port() const { return port_.port(); }
  // Waits until the log holds `line` (a watchdog, not a timing assertion).
  bool LogHas(const std::string& line) {
    for (base::Time end = base::Now() + kWatchdog; base::Now() < end;) {
      if (Log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Log() const { return proc_->Log(); }

 private:
  testpeer::TempDir dir_;
  testpeer::ReservedPort port_;  // its own until it ends
  std::unique_ptr<testpeer::Process> proc_;
};

TEST(PythonWebSockets, MessagesAndHeaders) {
  if (!PythonWebSocketServer::Available()) GTEST_SKIP() << "python3-websockets is not installed";
  PythonWebSocketServer server(false);
  ASSERT_TRUE(server.Ready()) << server.Log();
  auto c = vnet::Dial(server.Addr(), {vnet::WithAfterHook({10, DialHookWebsocket("tcp", "")})});
  ASSERT_FALSE(c.err) << c.err.Text() << server.Log();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + kWatchdog);
  for (size_t size : {size_t{1}, size_t{5000}, size_t{70000}}) {
    std::string data(size, 'm');
    ASSERT_FALSE(base::WriteAll(*c.conn, base::AsBytes(data)).err);
    EXPECT_EQ(ReadN(*c.conn, size), data);
    EXPECT_TRUE(server.LogHas("BINARY " + std::to_string(size) + " 6d")) << server.Log();
  }
  std::string log = server.Log();
  EXPECT_NE(log.find("ORIGIN http://" + server.Addr()), std::string::npos) << log;
  EXPECT_NE(log.find("HOST " + server.Addr()), std::string::npos) << log;
  EXPECT_EQ(log.find("TEXT"), std::string::npos) << log;
}

TEST(PythonWebSockets, MarkerTravelsAsItsOwnMessage) {
  if (!PythonWebSocketServer::Available()) GTEST_SKIP() << "python3-websockets is not installed";
  PythonWebSocketServer server(false);
  ASSERT_TRUE(server.Ready()) << server.Log();
  // The server echoes rather than speaking TLS, so the handshake cannot finish; what it logs is
  // what the client sent.
  auto c = vnet::Dial(server.Addr(), RelayHooks("websocket", RelayTLS(), false));
  ASSERT_FALSE(c.err) << c.err.Text();
  (void)c.conn->SetDeadline(base::Now() + 2s);  // fails only when closed or without deadlines
  (void)base::WriteAll(*c.conn, base::AsBytes("ping"));  // the reader checks what arrives
  EXPECT_TRUE(server.LogHas("BINARY 1 17")) << server.Log();
  EXPECT_TRUE(server.LogHas(" 16\n")) << "then a TLS handshake record\n" << server.Log();
  std::string log = server.Log();
  EXPECT_LT(log.find("BINARY 1 17"), log.find(" 16\n")) << log;
}

TEST(PythonWebSockets, WssToTheServerName) {
  if (!PythonWebSocketServer::Available()) GTEST_SKIP() << "python3-websockets is not installed";
  PythonWebSocketServer server(true);
  ASSERT_TRUE(server.Ready()) << server.Log();
  auto c = vnet::Dial(server.Addr(), RelayHooks("wss", RelayTLS("localhost"), false));
  ASSERT_FALSE(c.err) << c.err.Text() << server.Log();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + kWatchdog);
  (void)base::WriteAll(*c.conn, base::AsBytes("secure"));  // the reader checks what arrives
  EXPECT_EQ(ReadN(*c.conn, 6), "secure");
  std::string log = server.Log();
  EXPECT_NE(log.find("HOST localhost\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ORIGIN http://localhost\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qev::util::net
