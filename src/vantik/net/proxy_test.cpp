// The proxy exchanges against scripted proxies on loopback: what the proxy receives, how its
// answers are taken, and that a proxy which never answers cannot hold a dial past its time-out.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/json/base64.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/testutil/watchdog.h"
#include "platform/tls/testpeer/testpeer.h"
#include "vantik/net/dial.h"

namespace qev::vantik::net {
namespace {

using namespace std::chrono_literals;
using platform::tls::testpeer::Echo;
using platform::tls::testpeer::HeaderOf;
using platform::tls::testpeer::ReadRequestHead;
using platform::tls::testpeer::TestPKI;

using base::testutil::kWatchdog;

// A proxy that runs its script on every connection it accepts.
struct ScriptedProxy : platform::tls::testpeer::LoopbackServer {
  using LoopbackServer::LoopbackServer;
  std::string Localhost() const { return "localhost:" + std::to_string(Port()); }
};

// What a scripted proxy saw, filled in by its script.
struct Seen {
  base::Mutex mu;
  std::vector<std::string> heads GUARDED_BY(mu);
  void Add(std::string head) {
    base::MutexLock lock(mu);
    heads.push_back(std::move(head));
  }
  std::vector<std::string> Heads() {
    base::MutexLock lock(mu);
    return heads;
  }
};

void Send(base::Conn& c, std::string_view text) {
  (void)base::WriteAll(c, base::AsBytes(text));  // the reader checks what arrives
}

std::string ReadN(base::Conn& c, size_t n) {
  std::string s(n, '\0');
  (void)c.SetReadDeadline(base::Now() + kWatchdog);  // fails only when closed or without deadlines
  base::IoResult r = base::ReadFull(c, base::AsWritableBytes(s));
  (void)c.SetReadDeadline({});  // fails only when closed or without deadlines
  return r.err ? base::Concat({"<", r.err.Text(), ">"}) : s;
}

TEST(HttpProxy, ConnectRequestAndTunnel) {
  Seen seen;
  ScriptedProxy proxy([&](base::ConnPtr c) {
    seen.Add(ReadRequestHead(*c));
    Send(*c, "HTTP/1.1 200 Whatever\r\n\r\nTUNNEL");
    Echo(*c);
  });
  auto c = Dial("relay.test:7000",
                {WithProxy("http", proxy.Addr()), WithProxyAuth(ProxyAuth{"user", "se:cret"})});
  ASSERT_FALSE(c.err) << c.err.Text();
  EXPECT_EQ(ReadN(*c.conn, 6), "TUNNEL") << "bytes after the proxy's answer belong to the tunnel";
  Send(*c.conn, "ping");
  EXPECT_EQ(ReadN(*c.conn, 4), "ping");
  auto heads = seen.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT relay.test:7000 HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(HeaderOf(heads[0], "Host"), "relay.test:7000");
  EXPECT_EQ(HeaderOf(heads[0], "User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(HeaderOf(heads[0], "Proxy-Authorization"), "Basic dXNlcjpzZTpjcmV0");
}

TEST(HttpProxy, RefusalIsTheStatusCode) {
  Seen seen;
  ScriptedProxy proxy([&](base::ConnPtr c) {
    seen.Add(ReadRequestHead(*c));
    Send(*c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope");
  });
  auto c = Dial("relay.test:7000",
                {WithProxy("http", proxy.Addr()), WithProxyAuth(ProxyAuth{"user", "wrong"})});
  EXPECT_EQ(c.err.Text(), "DialTcpByHttpProxy error, StatusCode [407]");
  auto heads = seen.Heads();
  ASSERT_EQ(heads.size(), 1u) << "one request only, the credentials already on it";
  EXPECT_FALSE(HeaderOf(heads[0], "Proxy-Authorization").empty());
}

// A CHALLENGE message with a server challenge and empty target information.
std::string ChallengeHeader() {
  base::Bytes m = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,    2, 0, 0, 0, 0, 0, 0, 0,
                   48,  0,   0,   0,   0x05, 0x82, 0x8a, 0xa2, 1, 2, 3, 4, 5, 6, 7, 8};
  m.insert(m.end(), 8, 0);
  m.insert(m.end(), {0, 0, 0, 0, 48, 0, 0, 0});
  std::string b64;
  base::json::AppendBase64(b64, m);
  return "Negotiate " + b64;
}

// The NTLM message type carried by a "Negotiate" header, or -1.
int MessageType(const std::string& header) {
  if (!header.starts_with("Negotiate ")) return -1;
  std::vector<uint8_t> m;
  if (base::json::DecodeBase64(header.substr(10), &m) || m.size() < 12) return -1;
  if (std::string(m.begin(), m.begin() + 8) != std::string("NTLMSSP\0", 8)) return -1;
  return m[8];
}

TEST(NtlmProxy, Exchanges) {
  struct Case {
    const char* name;
    std::optional<ProxyAuth> auth;
    std::string challenge;        // Proxy-Authenticate of the 407
    std::vector<int> types_sent;  // NTLM message type of each request, -1 for none
    const char* error;
  } cases[] = {
      {"no credentials: one bare request",
       std::nullopt,
       ChallengeHeader(),
       {-1},
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"a challenge in another form",
       ProxyAuth{"DOM\\user", "pw"},
       "Basic realm=\"x\"",
       {1},
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"a scheme word alone",
       ProxyAuth{"DOM\\user", "pw"},
       "Negotiate",
       {1},
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"negotiate, challenge, authenticate on one connection",
       ProxyAuth{"DOM\\user", "pw"},
       ChallengeHeader(),
       {1, 3},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ScriptedProxy proxy([&](base::ConnPtr conn) {
      for (std::string head; !(head = ReadRequestHead(*conn)).empty();) {
        seen.Add(head);
        if (MessageType(HeaderOf(head, "Proxy-Authorization")) == 3) {
          Send(*conn, "HTTP/1.1 200 Connection established\r\n\r\n");
          Echo(*conn);
          return;
        }
        Send(*conn, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                        c.challenge + "\r\nContent-Length: 6\r\n\r\ndenied");
      }
    });
    auto dialed = Dial("relay.test:7000", {WithProxy("ntlm", proxy.Addr()), WithProxyAuth(c.auth)});
    if (*c.error) {
      EXPECT_EQ(dialed.err.Text(), c.error);
    } else {
      ASSERT_FALSE(dialed.err) << dialed.err.Text();
      Send(*dialed.conn, "hi");
      EXPECT_EQ(ReadN(*dialed.conn, 2), "hi");
      (void)dialed.conn->Close();  // nothing to do if closing fails
    }
    std::vector<int> types;
    for (const std::string& h : seen.Heads()) {
      EXPECT_TRUE(h.starts_with("CONNECT relay.test:7000 HTTP/1.1\r\n")) << h;
      EXPECT_EQ(HeaderOf(h, "User-Agent"), "") << "no user agent of its own";
      types.push_back(MessageType(HeaderOf(h, "Proxy-Authorization")));
    }
    EXPECT_EQ(types, c.types_sent);
  }
}

// Proxies that accept and then say nothing: each exchange ends with the dial's time-out, and
// the end of the dial's context ends it at once.
TEST(ProxyExchange, SilentProxyCannotHoldTheDial) {
  ScriptedProxy silent([](base::ConnPtr c) {
    uint8_t buf[256];
    while (!c->Read(buf).err) {
    }
  });
  for (const char* type : {"http", "socks5", "ntlm", "https"}) {
    SCOPED_TRACE(type);
    auto dialed = std::async(std::launch::async, [&] {
      return Dial("relay.test:7000", {WithProxy(type, silent.Addr()), WithTimeout(300ms),
                                      WithProxyAuth(ProxyAuth{"u", "p"})});
    });
    ASSERT_EQ(dialed.wait_for(kWatchdog), std::future_status::ready);
    base::Error err = dialed.get().err;
    EXPECT_TRUE(base::IsTimeout(err)) << err.Text();

    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto canceled = std::async(std::launch::async, [&, ctx = ctx] {
      return DialContext(ctx, "relay.test:7000", {WithProxy(type, silent.Addr())});
    });
    std::this_thread::sleep_for(50ms);
    cancel();
    ASSERT_EQ(canceled.wait_for(kWatchdog), std::future_status::ready);
    err = canceled.get().err;
    EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Text();
  }
}

// Once the exchange succeeds the connection has no deadline left: the tunnel may stay quiet for
// longer than the dial's time-out.
TEST(ProxyExchange, DeadlineClearedAfterSuccess) {
  ScriptedProxy proxy([](base::ConnPtr c) {
    ReadRequestHead(*c);
    Send(*c, "HTTP/1.1 200 OK\r\n\r\n");
    std::this_thread::sleep_for(400ms);
    Send(*c, "late");
  });
  auto c = Dial("relay.test:7000", {WithProxy("http", proxy.Addr()), WithTimeout(200ms)});
  ASSERT_FALSE(c.err) << c.err.Text();
  std::string got(4, '\0');
  EXPECT_FALSE(base::ReadFull(*c.conn, base::AsWritableBytes(got)).err);
  EXPECT_EQ(got, "late");
}

// Stands in for the test-only way to give the HTTPS proxy hook its TLS settings.
DialOption WithProxyTLSConfig(platform::tls::ClientConfig config) {
  return newFuncDialOption([config](dialOptions& o) {
    o.beforeHooks.push_back({[config](const base::Context& ctx, const std::string&) {
      GetDialMetasFromContext(ctx)->Set(dialMetaKey::proxyTLSConfig, config);
      return ctx;
    }});
  });
}

TEST(HttpsProxy, TLSToTheProxyThenConnect) {
  Seen names;
  ScriptedProxy proxy([&](base::ConnPtr c) {
    auto tls = platform::tls::Server(
        c, {{TestPKI().server.cert_pem, TestPKI().server.key_pem}, std::nullopt});
    std::string head = ReadRequestHead(*tls);
    if (!head.starts_with("CONNECT relay.test:7000 ")) return;
    names.Add(tls->ServerName());
    Send(*tls, "HTTP/1.1 200 OK\r\n\r\n");
    Echo(*tls);
  });
  platform::tls::ClientConfig trust;
  trust.roots.emplace();
  trust.roots->AppendCertsFromPEM(TestPKI().ca.cert_pem);
  auto c =
      Dial("relay.test:7000", {WithProxy("https", proxy.Localhost()), WithProxyTLSConfig(trust)});
  ASSERT_FALSE(c.err) << c.err.Text();
  Send(*c.conn, "through");
  EXPECT_EQ(ReadN(*c.conn, 7), "through");
  EXPECT_EQ(names.Heads(), std::vector<std::string>{"localhost"})
      << "the proxy's host, without its port";

  // Without settings the proxy is checked against the system's roots, which do not know it.
  auto untrusted = Dial("relay.test:7000", {WithProxy("https", proxy.Localhost())});
  ASSERT_TRUE(untrusted.err);
  EXPECT_TRUE(untrusted.err.Text().starts_with("TLS handshake with HTTPS proxy: "))
      << untrusted.err.Text();
}

}  // namespace
}  // namespace qev::vantik::net
