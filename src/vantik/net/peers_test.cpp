// The proxy hooks against real proxies started on loopback: tinyproxy with Basic
// authentication (HTTP CONNECT), stunnel in front of it (HTTPS proxy), microsocks with a user
// and password (SOCKS5), and a scripted NTLM proxy that checks the messages it gets.
#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/crypto/hash.h"
#include "base/net.h"
#include "platform/tls/testpeer/scripts.h"
#include "platform/tls/testpeer/testpeer.h"
#include "vantik/net/dial.h"

namespace qev::vantik::net {
namespace {

using namespace std::chrono_literals;
namespace testpeer = platform::tls::testpeer;

// The target behind the proxies: an echo service on loopback.
struct EchoService : testpeer::LoopbackServer {
  // Whatever `RoundTrip` sends comes back unchanged, so a wrong echo points at the proxy path and
  // not at the target.
  EchoService() : LoopbackServer([](base::ConnPtr c) { testpeer::Echo(*c); }) {}
};

// Sends a line through the tunnel and expects it back.
base::Error RoundTrip(base::ConnResult dialed) {
  // A failed dial is handed back as the result, so callers can pass the outcome of `Dial` straight
  // in and check a single error.
  if (dialed.err) return dialed.err;
  base::Conn& c = *dialed.conn;
  (void)c.SetDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  if (base::Error err = base::WriteAll(c, base::AsBytes("through the proxy")).err) return err;
  // The size must equal the length of the text sent: 7 + 1 + 3 + 1 + 5 = 17 characters. `ReadFull`
  // waits for exactly that many, so a larger size would block until the deadline and a smaller one
  // would fail the comparison.
  std::string got(17, '\0');
  if (base::Error err = base::ReadFull(c, base::AsWritableBytes(got)).err) return err;
  (void)c.Close();  // nothing to do if closing fails
  return got == "through the proxy" ? base::Error{} : base::NewError("echo was " + got);
}

// A peer program with its own folder, listening on a port of loopback held for it.
struct Peer {
  // The order of these members matters. `port` is initialised from `reserved`, which must
  // therefore come first, and destruction runs backwards, so `proc` goes before the reservation
  // and before the folder that holds its files.
  testpeer::TempDir dir;
  testpeer::ReservedPort reserved;
  const int port = reserved.port();
  std::unique_ptr<testpeer::Process> proc;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // True only when the process started and its port was then found to take connections, so a test
  // may dial right after it. The log goes into the peer's own folder, which keeps two peers in one
  // test apart.
  bool Start(std::vector<std::string> argv) {
    proc = std::make_unique<testpeer::Process>(std::move(argv), dir.path() + "/peer.log");
    return proc->Started() && testpeer::WaitForTCP(port);
  }
  // Empty before `Start`, so failure messages can stream it at any point.
  std::string Log() const { return proc ? proc->Log() : ""; }
};

// The login in `BasicAuth` must match what the tests send. `-d` keeps tinyproxy in the foreground,
// so that `proc` stands for the proxy itself and not for a parent that has already exited.
bool StartTinyproxy(Peer& p) {
  std::string conf = p.dir.Write("tinyproxy.conf", "Port " + std::to_string(p.port) +
                                                       "\nListen 127.0.0.1\nTimeout 60\n"
                                                       "Allow 127.0.0.1\nBasicAuth user s3cret\n");
  return p.Start({testpeer::FindProgram("tinyproxy"), "-d", "-c", conf});
}

TEST(RealProxies, HttpConnectThroughTinyproxy) {
  if (testpeer::FindProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
  EchoService target;
  Peer tinyproxy;
  ASSERT_TRUE(StartTinyproxy(tinyproxy)) << tinyproxy.Log();
  // The type, address and login are all taken from the URL, so this dial covers `ParseProxyURL` as
  // well as the hook.
  auto good = ParseProxyURL("http://user:s3cret@" + tinyproxy.Addr());
  ASSERT_FALSE(good.err);
  base::Error err = RoundTrip(
      Dial(target.Addr(), {WithProxy(good.proxyType, good.proxyAddr), WithProxyAuth(good.auth)}));
  EXPECT_FALSE(err) << err.Text() << "\n" << tinyproxy.Log();
  // Without `WithProxyAuth` the hook sends no `Proxy-Authorization`; tinyproxy answers 407, and
  // the hook reports a status other than 200 with this text.
  base::ConnResult refused = Dial(target.Addr(), {WithProxy("http", tinyproxy.Addr())});
  EXPECT_EQ(refused.err.Text(), "DialTcpByHttpProxy error, StatusCode [407]");
}

TEST(RealProxies, HttpsProxyThroughStunnelAndTinyproxy) {
  if (testpeer::FindProgram("tinyproxy").empty() || testpeer::FindProgram("stunnel4").empty()) {
    GTEST_SKIP() << "tinyproxy or stunnel4 is not installed";
  }
  EchoService target;
  Peer tinyproxy, stunnel;
  ASSERT_TRUE(StartTinyproxy(tinyproxy)) << tinyproxy.Log();
  const auto& pki = testpeer::TestPKI();
  // stunnel ends the TLS on its own port and passes the plain bytes on to tinyproxy. The empty
  // `pid` turns off the pid file, and `foreground` keeps the started process alive.
  std::string conf = stunnel.dir.Write(
      "stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = " + stunnel.Addr() +
                          "\nconnect = " + tinyproxy.Addr() + "\ncert = " + pki.server_cert_file +
                          "\nkey = " + pki.server_key_file + "\n");
  ASSERT_TRUE(stunnel.Start({testpeer::FindProgram("stunnel4"), conf})) << stunnel.Log();

  // The proxy's certificate is issued by the test CA: given to the hook as its TLS settings.
  platform::tls::ClientConfig trust;
  // `roots` has to be given a value before a certificate can be added to it.
  trust.roots.emplace();
  trust.roots->AppendCertsFromPEM(pki.ca.cert_pem);
  // The value is stored as a plain `ClientConfig` because the hook casts to exactly that type;
  // anything else would be ignored and the default settings used. Both lambdas hold copies, so the
  // option does not depend on the local `trust`.
  auto with_trust = newFuncDialOption([trust](dialOptions& o) {
    o.beforeHooks.push_back({[trust](const base::Context& ctx, const std::string&) {
      GetDialMetasFromContext(ctx)->Set(dialMetaKey::proxyTLSConfig, trust);
      return ctx;
    }});
  });
  // No server name is set in `trust`, so the hook uses the host part of this address:
  // `localhost:8443` would give `localhost`, the name the certificate is checked against.
  std::string proxy = "localhost:" + std::to_string(stunnel.port);
  base::Error err = RoundTrip(Dial(target.Addr(), {WithProxy("https", proxy), with_trust,
                                                   WithProxyAuth(ProxyAuth{"user", "s3cret"})}));
  EXPECT_FALSE(err) << err.Text() << "\n" << stunnel.Log() << tinyproxy.Log();
}

TEST(RealProxies, Socks5ThroughMicrosocks) {
  if (testpeer::FindProgram("microsocks").empty()) GTEST_SKIP() << "microsocks is not installed";
  EchoService target;
  Peer socks;
  // With `-u` and `-P` set, microsocks insists on a login, which the last dial of this test relies
  // on.
  ASSERT_TRUE(socks.Start({testpeer::FindProgram("microsocks"), "-i", "127.0.0.1", "-p",
                           std::to_string(socks.port), "-u", "user", "-P", "s3cret"}))
      << socks.Log();
  base::Error err = RoundTrip(Dial(target.Addr(), {WithProxy("socks5", socks.Addr()),
                                                   WithProxyAuth(ProxyAuth{"user", "s3cret"})}));
  EXPECT_FALSE(err) << err.Text() << "\n" << socks.Log();
  // Only the fact of an error is checked here, not its text.
  base::ConnResult wrong = Dial(target.Addr(), {WithProxy("socks5", socks.Addr()),
                                                WithProxyAuth(ProxyAuth{"user", "wrong"})});
  EXPECT_TRUE(wrong.err);
  // Without credentials the hook passes none to the SOCKS5 client, so the exchange fails while the
  // method is being chosen, before a password is checked.
  base::ConnResult none = Dial(target.Addr(), {WithProxy("socks5", socks.Addr())});
  EXPECT_NE(none.err.Text().find("no acceptable authentication methods"), std::string::npos)
      << none.err.Text();
}

TEST(RealProxies, NtlmThroughScriptedProxy) {
  if (testpeer::Python().empty()) GTEST_SKIP() << "python3 is not installed";
  Peer ntlm;
  std::string script = ntlm.dir.Write("ntlm_proxy.py", testpeer::kNtlmProxyScript);
  std::string password = "pä55word";
  // The NT hash is MD4 over the password in UTF-16, low byte first: `p` becomes 70 00 and `ä`
  // (U+00E4) becomes E4 00. The non-ASCII letter makes the test fail if the client hashes the
  // UTF-8 bytes instead.
  base::Bytes utf16;
  for (char16_t c : std::u16string(u"pä55word")) {
    utf16.push_back(static_cast<uint8_t>(c));
    utf16.push_back(static_cast<uint8_t>(c >> 8));
  }
  std::string nt_hash = base::crypto::HexEncode(base::crypto::MD4(utf16));
  ASSERT_TRUE(ntlm.Start({testpeer::Python(), script, std::to_string(ntlm.port), "user", "DOM",
                          nt_hash, "relay.test:7000"}))
      << ntlm.Log();
  base::Error err =
      RoundTrip(Dial("relay.test:7000", {WithProxy("ntlm", ntlm.Addr()),
                                         WithProxyAuth(ProxyAuth{"DOM\\user", password})}));
  EXPECT_FALSE(err) << err.Text() << "\n" << ntlm.Log();
  // A working tunnel does not show that the messages were right, so the script's own verdict is
  // read from its log as well.
  EXPECT_NE(ntlm.Log().find("AUTHENTICATED"), std::string::npos) << ntlm.Log();
  EXPECT_EQ(ntlm.Log().find("FAIL"), std::string::npos) << ntlm.Log();
}

}  // namespace
}  // namespace qev::vantik::net
