/*
 * Exercises the HTTPS server with real certificate files and real TLS handshakes, behind a handler
 * that answers 204. The certificate tests send no request: they make a server, change the files on
 * disk, call `Reload`, and let `Presents` tell which authority a client must trust to connect. The
 * misdirected-request check is tested without a network, by passing hand-made requests to the
 * wrapped handler.
 */
#include "pkg/plugin/client/internal/httpsserver/httpsserver.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::plugin::client::httpsserver {
namespace {

namespace http = platform::http;
namespace tls = platform::tls;
namespace testpeer = tls::testpeer;

http::HandlerPtr OK() {
  return http::HandlerFunc(
      [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(204); });
}

// Whether a handshake with the server's settings succeeds for a client that trusts only `ca`.
bool Presents(const Server& s, const std::string& ca) {
  testpeer::TCPPair tcp = testpeer::ConnectTCP();
  tls::CertPool roots;
  roots.AppendCertsFromPEM(ca);
  auto client = tls::Client(tcp.client, {.server_name = "localhost", .roots = roots});
  auto server = tls::Server(tcp.server, s.tls_config());
  // The two handshakes wait for each other's messages, so the server side needs its own thread;
  // one after the other on a single thread, they would block.
  std::thread t([&] { (void)server->Handshake(); });  // the client side checks the handshake
  bool ok = !client->Handshake();
  (void)client->Close();  // nothing to do if closing fails
  (void)server->Close();  // nothing to do if closing fails
  // Joined only after both ends are closed, so a server handshake still waiting for a client that
  // gave up ends too.
  t.join();
  return ok;
}

TEST(HTTPSServer, ReloadKeepsTheLastGoodCertificate) {
  const auto& pki = testpeer::TestPKI();
  testpeer::TempDir dir;
  std::string crt = dir.Write("crt.pem", pki.server.cert_pem);
  std::string key = dir.Write("key.pem", pki.server.key_pem);
  Server::NewResult r = Server::New(OK(), crt, key, true);
  ASSERT_FALSE(r.err) << r.err.Text();
  Server& s = *r.server;
  EXPECT_TRUE(Presents(s, pki.ca.cert_pem));

  // The certificate file is intact, but the pair no longer parses. The reload must fail, keep its
  // error for `ReloadError` and leave the served pair alone.
  dir.Write("key.pem", "garbage");
  base::Error err = s.Reload();
  EXPECT_TRUE(err.Text().starts_with("parse certificate pair: ")) << err.Text();
  EXPECT_EQ(s.ReloadError().Text(), err.Text());
  EXPECT_TRUE(Presents(s, pki.ca.cert_pem)) << "the old certificate is still served";

  dir.Write("key.pem", pki.server.key_pem);
  EXPECT_FALSE(s.Reload());
  EXPECT_FALSE(s.ReloadError());

  // Between these two writes the files do not match each other, so `Reload` is called only after
  // both.
  dir.Write("crt.pem", pki.other_server.cert_pem);
  dir.Write("key.pem", pki.other_server.key_pem);
  EXPECT_FALSE(s.Reload());
  EXPECT_TRUE(Presents(s, pki.other_ca.cert_pem)) << "new handshakes get the new certificate";

  // A missing file fails at the read step, before any parsing, hence the other prefix.
  std::remove(crt.c_str());
  EXPECT_TRUE(s.Reload().Text().starts_with("read certificate: ")) << s.ReloadError().Text();
  EXPECT_TRUE(Presents(s, pki.other_ca.cert_pem));
}

TEST(HTTPSServer, ConstructionFailuresAndSelfSigned) {
  Server::NewResult r = Server::New(OK(), "/nonexistent/crt.pem", "/nonexistent/key.pem", true);
  EXPECT_TRUE(r.err.Text().starts_with("gen TLS config error: read certificate: ")) << r.err.Text();

  // With a certificate path but no key path the server makes its own certificate, which a client
  // trusting only the test authority rejects.
  r = Server::New(OK(), testpeer::TestPKI().server_cert_file, "", false);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.server->Reload());
  EXPECT_FALSE(r.server->ReloadError());
  EXPECT_FALSE(Presents(*r.server, testpeer::TestPKI().ca.cert_pem)) << "a self-signed one";
}

TEST(MisdirectedRequest, ServerNameMustNameTheHost) {
  http::HandlerPtr h = WithMisdirectedRequestCheck(OK());
  // Only a TLS request whose server name is set and differs from the host gets 421. Port, letter
  // case and a trailing dot do not count: "a.example" matches "a.example:8443", and "A.example"
  // matches "a.example.".
  struct Case {
    bool tls;
    std::string sni, host;
    int status;
  } cases[] = {
      {true, "a.example", "b.example", 421},  {true, "a.example", "a.example:8443", 204},
      {true, "A.example", "a.example.", 204}, {true, "", "b.example", 204},
      {false, "a.example", "b.example", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni + " / " + c.host);
    http::Request req;
    req.tls = c.tls;
    req.tls_server_name = c.sni;
    req.host = c.host;
    http::ResponseRecorder w;
    h->ServeHTTP(w, req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, "");
  }
}

}  // namespace
}  // namespace qev::plugin::client::httpsserver
