#include "vantik/net/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/bytes.h"
#include "base/conn_wrapper.h"
#include "base/net.h"
#include "base/pipe.h"
#include "platform/kcp/listener.h"
#include "platform/tls/testpeer/testpeer.h"
#include "vantik/net/shared_conn.h"

namespace qev::vantik::net {
namespace {

using namespace std::chrono_literals;

// A server on loopback that accepts and keeps connections, counting them.
struct CountingListener : platform::tls::testpeer::LoopbackServer {
  CountingListener() : LoopbackServer([](base::ConnPtr) {}) {}
  int accepted() const { return Accepted(); }
};

// The settings a dial ends up with: an option added last copies them.
dialOptions Settled(std::vector<DialOption> options) {
  dialOptions seen;
  options.push_back(newFuncDialOption([&seen](dialOptions& o) { seen = o; }));
  dialOptions o;
  for (const DialOption& opt : options) opt.apply(o);
  return seen;
}

TEST(DialOptions, DefaultsAndLaterOptionsWin) {
  dialOptions d = Settled({});
  EXPECT_EQ(d.protocol, "tcp");
  EXPECT_EQ(d.timeout, 30s);
  EXPECT_EQ(d.keepAlive, base::Duration::zero());
  EXPECT_TRUE(d.proxyType.empty() && d.proxyAddr.empty() && d.laddr.empty());
  EXPECT_TRUE(d.afterHooks.empty());

  dialOptions o =
      Settled({WithTimeout(5s), WithTimeout(7s), WithProtocol("kcp"), WithKeepAlive(2h),
               WithLocalAddr("127.0.0.1"), WithProxy("", ""), WithTLSConfig(std::nullopt)});
  EXPECT_EQ(o.timeout, 7s);
  EXPECT_EQ(o.protocol, "kcp");
  EXPECT_EQ(o.keepAlive, 2h);
  EXPECT_EQ(o.laddr, "127.0.0.1");
  EXPECT_TRUE(o.afterHooks.empty()) << "no proxy and no TLS settings add no hook";

  struct ProxyCase {
    std::string type;
    size_t hooks;
  } proxies[] = {{"http", 1}, {"https", 1}, {"socks5", 1}, {"ntlm", 1}, {"HTTP", 0}, {"ftp", 0}};
  for (const ProxyCase& p : proxies) {
    dialOptions w = Settled({WithProxy(p.type, "proxy:1")});
    EXPECT_EQ(w.proxyType, p.type);
    EXPECT_EQ(w.proxyAddr, "proxy:1");
    ASSERT_EQ(w.afterHooks.size(), p.hooks) << p.type;
    if (p.hooks) {
      EXPECT_EQ(w.afterHooks[0].Priority, 0u);
    }
  }
  dialOptions tls = Settled({WithTLSConfig(platform::tls::ClientConfig{}),
                             WithTLSConfigAndPriority(100, platform::tls::ClientConfig{})});
  ASSERT_EQ(tls.afterHooks.size(), 2u);
  EXPECT_EQ(tls.afterHooks[0].Priority, UINT64_MAX);
  EXPECT_EQ(tls.afterHooks[1].Priority, 100u);
}

TEST(DialContext, HooksRunByPriorityWithTheDialTarget) {
  CountingListener server;
  std::vector<std::string> order;
  auto hook = [&order](std::string name, uint64_t prio) {
    return WithAfterHook(
        {prio, [&order, name](const base::Context& ctx, base::ConnPtr c, const std::string& addr) {
           order.push_back(name + "@" + addr);
           return HookResult{ctx, c, {}};
         }});
  };
  const std::string target = server.Addr();
  auto c = Dial(
      target, {hook("a", 10), hook("b", 0), hook("c", UINT64_MAX), hook("d", 100), hook("e", 10)});
  ASSERT_FALSE(c.err) << c.err.Text();
  std::vector<std::string> want;
  for (const char* n : {"b", "a", "e", "d", "c"}) want.push_back(n + ("@" + target));
  EXPECT_EQ(order, want);
}

TEST(DialContext, RefusedBeforeConnecting) {
  CountingListener server;
  auto ftp = Dial("relay.test:7000", {WithProxy("ftp", server.Addr())});
  EXPECT_EQ(ftp.err.Text(), "ProxyType must be http, https, socks5 or ntlm, not [ftp]");
  auto udp = Dial(server.Addr(), {WithProtocol("udp")});
  EXPECT_EQ(udp.err.Text(), "unsupport protocol: udp");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(DialContext, FailingHookClosesWhatItWasGiven) {
  CountingListener server;
  base::ConnPtr given;
  const base::Error boom = base::NewError("boom");
  auto c = Dial(
      server.Addr(),
      {WithTLSConfigAndPriority(5, platform::tls::ClientConfig{}),
       WithAfterHook({6, [&](const base::Context& ctx, base::ConnPtr conn, const std::string&) {
                        given = conn;
                        return HookResult{ctx, nullptr, boom};
                      }})});
  EXPECT_EQ(c.err, boom);
  EXPECT_EQ(c.conn, nullptr);
  ASSERT_NE(given, nullptr);
  EXPECT_NE(dynamic_cast<platform::tls::TLSConn*>(given.get()), nullptr);
  EXPECT_TRUE(base::Is(given->Write(base::AsBytes("x")).err, base::kErrClosed));
}

// The probe is of the TCP connection under the hooks, and comes only with a dial that succeeds.
TEST(DialContext, SendProbeOfTheTCPConnectionUnderTheHooks) {
  CountingListener server;
  struct Case {
    const char* what;
    bool fail_hook;
    bool probe;
  } cases[] = {
      {"a dial with a hook over the connection", false, true},
      {"a hook that fails", true, false},
  };
  for (const Case& c : cases) {
    int given = 0;
    base::TCPSendProbePtr probe;
    auto dialed = Dial(
        server.Addr(),
        {WithSendProbe([&](base::TCPSendProbePtr p) {
           ++given;
           probe = std::move(p);
         }),
         WithAfterHook({5, [&](const base::Context& ctx, base::ConnPtr conn, const std::string&) {
                          if (c.fail_hook) return HookResult{ctx, nullptr, base::NewError("boom")};
                          return HookResult{ctx, std::make_shared<base::ConnWrapper>(conn), {}};
                        }})});
    EXPECT_EQ(given, c.probe ? 1 : 0) << c.what;
    if (!c.probe) continue;
    ASSERT_FALSE(dialed.err) << dialed.err.Text();
    ASSERT_NE(probe, nullptr) << c.what;
    EXPECT_EQ(base::NewTCPSendProbe(dialed.conn), nullptr) << "the hook's connection is no socket";
    // The probe reads the socket, which closes with the connection over it.
    EXPECT_TRUE(probe->Sample().has_value()) << c.what;
    (void)dialed.conn->Close();  // nothing to do if closing fails
    EXPECT_FALSE(probe->Sample().has_value()) << c.what;
  }
}

TEST(DialContext, ConnectErrorsUnchanged) {
  platform::tls::testpeer::ReservedPort nobody;  // bound, never listening
  auto c = Dial(nobody.Addr(), {WithTimeout(5s)});
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(base::Is(c.err, base::kErrConnRefused)) << c.err.Text();
}

TEST(DialContext, LocalAddressAndKCP) {
  CountingListener server;
  auto bound = Dial(server.Addr(), {WithLocalAddr("127.0.0.1")});
  ASSERT_FALSE(bound.err) << bound.err.Text();
  EXPECT_EQ(bound.conn->LocalAddr().Endpoint()->ip, base::IP::V4Loopback());
  // A local address that does not resolve is passed over.
  base::SetResolveHostHook([](const base::Context&, std::string_view host) {
    return base::ResolveResult{{},
                               base::NewError("lookup " + std::string(host) + ": no such host")};
  });
  auto any = Dial(server.Addr(), {WithLocalAddr("no.such.host")});
  base::SetResolveHostHook(nullptr);
  EXPECT_FALSE(any.err) << any.err.Text();

  auto [l, lerr] = platform::kcp::Listen("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Text();
  auto kcp = Dial(l->Addr().String(), {WithProtocol("kcp")});
  ASSERT_FALSE(kcp.err) << kcp.err.Text();
  ASSERT_FALSE(base::WriteAll(*kcp.conn, base::AsBytes("over kcp")).err);
  base::ConnResult peer = l->Accept();
  ASSERT_FALSE(peer.err) << peer.err.Text();
  std::string got(8, '\0');
  // fails only when closed or without deadlines
  (void)peer.conn->SetReadDeadline(base::Now() + 20s);
  EXPECT_FALSE(base::ReadFull(*peer.conn, base::AsWritableBytes(got)).err);
  EXPECT_EQ(got, "over kcp");
  (void)kcp.conn->Close();   // nothing to do if closing fails
  (void)peer.conn->Close();  // nothing to do if closing fails
  (void)l->Close();          // nothing to do if closing fails
}

TEST(DialMetas, PerDialAndReadableByHooks) {
  CountingListener server;
  std::optional<ProxyAuth> seen;
  auto read_auth =
      WithAfterHook({0, [&](const base::Context& ctx, base::ConnPtr c, const std::string&) {
                       const std::any* v =
                           GetDialMetasFromContext(ctx)->Value(dialMetaKey::proxyAuth);
                       if (v) seen = std::any_cast<std::optional<ProxyAuth>>(*v);
                       return HookResult{ctx, c, {}};
                     }});
  ASSERT_FALSE(Dial(server.Addr(), {WithProxyAuth(ProxyAuth{"u", "p"}), read_auth}).err);
  EXPECT_EQ(seen, (ProxyAuth{"u", "p"}));
  seen.reset();
  ASSERT_FALSE(Dial(server.Addr(), {read_auth}).err);
  EXPECT_FALSE(seen) << "a new dial starts with empty metadata";

  auto loose = GetDialMetasFromContext(base::Background());
  loose->Set(dialMetaKey::proxyAuth, std::optional<ProxyAuth>{});
  EXPECT_EQ(GetDialMetasFromContext(base::Background())->Value(dialMetaKey::proxyAuth), nullptr);
}

TEST(ParseProxyURL, Forms) {
  struct Case {
    std::string text, type, addr;
    std::optional<ProxyAuth> auth;
  } cases[] = {
      {"socks5://user:pass@proxy.corp:1080", "socks5", "proxy.corp:1080",
       ProxyAuth{"user", "pass"}},
      {"http://proxy.corp:3128", "http", "proxy.corp:3128", std::nullopt},
      {"HTTPS://Proxy.Corp:443", "https", "Proxy.Corp:443", std::nullopt},
      {"ntlm://DOM%5Cuser@proxy:8080", "ntlm", "proxy:8080", ProxyAuth{"DOM\\user", ""}},
      {"http://[::1]:3128", "http", "[::1]:3128", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyURL p = ParseProxyURL(c.text);
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.proxyType, c.type);
    EXPECT_EQ(p.proxyAddr, c.addr);
    EXPECT_EQ(p.auth, c.auth);
  }
}

// A text without a proxy host names its setting and yields nothing a dial could go past the
// proxy with.
TEST(ParseProxyURL, NoHostIsAnError) {
  for (std::string text : {"proxy.corp:3128", "http://", "proxyhost"}) {
    for (std::string setting : {"transport.proxyURL", "http_proxy"}) {
      ProxyURL p = ParseProxyURL(text, setting);
      ASSERT_TRUE(p.err) << text;
      EXPECT_TRUE(p.err.Text().starts_with("invalid " + setting + " \"" + text + "\""))
          << p.err.Text();
      EXPECT_TRUE(p.proxyType.empty() && p.proxyAddr.empty());
    }
  }
  ProxyURL bad = ParseProxyURL("127.0.0.1:3128");
  EXPECT_TRUE(bad.err.Text().starts_with("parse \"127.0.0.1:3128\"")) << bad.err.Text();
}

TEST(SharedConn, ReplaysInspectedBytesThenReadsOn) {
  auto [ours, peer] = base::NewPipe();
  std::thread writer([peer = peer] {
    (void)base::WriteAll(*peer, base::AsBytes("GET / H"));  // the reader checks what arrives
    (void)base::WriteAll(*peer, base::AsBytes("TTP/1.1"));  // the reader checks what arrives
  });
  SharedConnResult s = NewSharedConn(ours);
  uint8_t head[7];
  ASSERT_FALSE(base::ReadFull(*s.reader, head).err);
  uint8_t buf[4096];
  EXPECT_EQ(s.conn->Read(std::span(buf, 0)).n, 0u);
  base::IoResult r = s.conn->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(base::AsString(std::span(buf, r.n)), "GET / H") << "the inspected bytes alone";
  std::string rest(7, '\0');
  ASSERT_FALSE(base::ReadFull(*s.conn, base::AsWritableBytes(rest)).err);
  EXPECT_EQ(rest, "TTP/1.1");
  writer.join();

  ASSERT_FALSE(s.conn->ResetBuf(base::AsBytes("again")));
  r = s.conn->Read(buf);
  EXPECT_EQ(base::AsString(std::span(buf, r.n)), "again");
}

}  // namespace
}  // namespace qev::vantik::net
