#include "platform/tls/tls.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/bytes.h"
#include "base/conntest/conntest.h"
#include "base/net.h"
#include "base/testutil/watchdog.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::platform::tls {
namespace {

using namespace std::chrono_literals;
using testpeer::TestPKI;

using base::testutil::kWatchdog;

CertPool PoolOf(const std::string& pem) {
  CertPool pool;
  EXPECT_GT(pool.AppendCertsFromPEM(pem), 0u);
  return pool;
}

ClientConfig TrustingClient(std::string name = "relay.test") {
  ClientConfig c;
  c.server_name = std::move(name);
  c.roots = PoolOf(TestPKI().ca.cert_pem);
  return c;
}

ServerConfig RelayServer() {
  return {{TestPKI().server.cert_pem, TestPKI().server.key_pem}, std::nullopt};
}

struct TlsPair {
  TLSConnPtr client, server;
};

TlsPair Wrap(ClientConfig c, ServerConfig s) {
  testpeer::TCPPair tcp = testpeer::ConnectTCP();
  return {Client(tcp.client, std::move(c)), Server(tcp.server, std::move(s))};
}

// Both handshakes at once; the client's and the server's results. A failed client is asked
// again (into `client_again`) before it is closed, so that the server stops waiting for it.
std::pair<base::Error, base::Error> HandshakeBoth(const TlsPair& p,
                                                  base::Error* client_again = nullptr) {
  auto server = std::async([&] { return p.server->Handshake(); });
  base::Error client = p.client->Handshake();
  if (client) {
    if (client_again) *client_again = p.client->Handshake();
    (void)p.client->Close();  // nothing to do if closing fails
  }
  return {client, server.get()};
}

QEV_CONN_CONFORMANCE(TlsOverTcp, [] {
  TlsPair p = Wrap(TrustingClient(), RelayServer());
  return base::conntest::Pair{p.client, p.server, nullptr};
});

struct VerifyCase {
  const char* name;
  ClientConfig client;
  quic::PEMPair server;
  const char* client_error;  // empty: the handshake succeeds
};

TEST(TlsVerify, ServerCertificateAndName) {
  const auto& pki = TestPKI();
  ClientConfig insecure;
  insecure.insecure_skip_verify = true;
  insecure.server_name = "anything";
  ClientConfig nameless = TrustingClient("");
  VerifyCase cases[] = {
      {"trusted CA and name", TrustingClient(), pki.server, ""},
      {"IP address in the certificate", TrustingClient("127.0.0.1"), pki.server, ""},
      {"issued by another CA", TrustingClient(), pki.other_server,
       "certificate verification failed"},
      {"another name", TrustingClient("other.test"), pki.server, "certificate verification failed"},
      {"another IP address", TrustingClient("127.0.0.2"), pki.server,
       "certificate verification failed"},
      {"unverified on request", insecure, pki.other_server, ""},
      {"no name to verify", nameless, pki.server, "server name is needed"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = Wrap(c.client, {{c.server.cert_pem, c.server.key_pem}, std::nullopt});
    base::Error again;
    auto [client_err, server_err] = HandshakeBoth(p, &again);
    if (*c.client_error == '\0') {
      EXPECT_FALSE(client_err) << client_err.Text();
      EXPECT_FALSE(server_err) << server_err.Text();
    } else {
      ASSERT_TRUE(client_err);
      EXPECT_NE(client_err.Text().find(c.client_error), std::string::npos) << client_err.Text();
      EXPECT_TRUE(server_err);
      // The failure stays: later calls give the same error without a new handshake.
      EXPECT_EQ(again, client_err);
    }
  }
}

// Sessions of equal settings share their credentials, and only those: while every earlier pair
// still lives, each new one is verified against its own roots and presents its own certificate.
TEST(TlsVerify, LiveSessionsOfOtherSettingsLendNothing) {
  const auto& pki = TestPKI();
  ClientConfig trustsOther = TrustingClient();
  trustsOther.roots = PoolOf(pki.other_ca.cert_pem);
  ClientConfig insecure;
  insecure.insecure_skip_verify = true;
  insecure.server_name = "anything";
  VerifyCase cases[] = {
      {"trusted CA", TrustingClient(), pki.server, ""},
      {"the same settings again", TrustingClient(), pki.server, ""},
      {"roots of another CA", trustsOther, pki.server, "certificate verification failed"},
      {"a server of that other CA", trustsOther, pki.other_server, ""},
      {"the first roots, the other server", TrustingClient(), pki.other_server,
       "certificate verification failed"},
      {"unverified", insecure, pki.other_server, ""},
      {"the first roots after all of them", TrustingClient(), pki.server, ""},
  };
  std::vector<TlsPair> live;
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    live.push_back(Wrap(c.client, {{c.server.cert_pem, c.server.key_pem}, std::nullopt}));
    auto [client_err, server_err] = HandshakeBoth(live.back());
    if (*c.client_error == '\0') {
      EXPECT_FALSE(client_err) << client_err.Text();
      EXPECT_FALSE(server_err) << server_err.Text();
    } else {
      ASSERT_TRUE(client_err);
      EXPECT_NE(client_err.Text().find(c.client_error), std::string::npos) << client_err.Text();
    }
  }
}

TEST(TlsVerify, ClientCertificateRequired) {
  const auto& pki = TestPKI();
  ServerConfig server = RelayServer();
  server.client_cas = PoolOf(pki.ca.cert_pem);
  struct Case {
    const char* name;
    std::optional<Certificate> cert;
    bool ok;
  } cases[] = {
      {"no client certificate", std::nullopt, false},
      {"issued by the trusted CA", Certificate{pki.client.cert_pem, pki.client.key_pem}, true},
      {"issued by another CA", Certificate{pki.other_server.cert_pem, pki.other_server.key_pem},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig client = TrustingClient();
    client.certificate = c.cert;
    TlsPair p = Wrap(client, server);
    auto server_side = std::async([&] { return p.server->Handshake(); });
    base::Error client_err = p.client->Handshake();
    // In TLS 1.3 the client may finish before the server has judged its certificate: the
    // refusal then arrives with the first read.
    if (!client_err) {
      // fails only when closed or without deadlines
      (void)p.client->SetReadDeadline(base::Now() + kWatchdog);
      uint8_t b;
      if (!c.ok) client_err = p.client->Read({&b, 1}).err;
    }
    base::Error server_err = server_side.get();
    EXPECT_EQ(!server_err, c.ok) << server_err.Text();
    EXPECT_EQ(!client_err, c.ok) << client_err.Text();
  }
}

TEST(TlsSession, ServerSeesTheNameTheClientSent) {
  for (const char* name : {"relay.test", "127.0.0.1"}) {
    TlsPair p = Wrap(TrustingClient(name), RelayServer());
    auto [c, s] = HandshakeBoth(p);
    ASSERT_FALSE(c) << c.Text();
    ASSERT_FALSE(s) << s.Text();
    // An IP address is checked against the certificate but never sent as a name.
    EXPECT_EQ(p.server->ServerName(), std::string(name) == "127.0.0.1" ? "" : name);
  }
}

// A reader and a writer arrive together: one handshake serves both, and data flows both ways.
TEST(TlsSession, HandshakeRunsOnceForConcurrentCallers) {
  TlsPair p = Wrap(TrustingClient(), RelayServer());
  auto server = std::async([&] {
    uint8_t buf[5];
    base::IoResult r = base::ReadFull(*p.server, buf);
    if (!r.err) r = base::WriteAll(*p.server, base::AsBytes("pong"));
    return r.err;
  });
  auto reader = std::async([&] {
    std::string got(4, '\0');
    base::IoResult r = base::ReadFull(*p.client, base::AsWritableBytes(got));
    return r.err ? r.err.Text() : got;
  });
  base::IoResult w = p.client->Write(base::AsBytes("ping!"));
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(reader.get(), "pong");
  EXPECT_FALSE(server.get());
}

// While the peer stays silent, a caller waiting for another's handshake leaves at its own
// deadline, and Close from a third thread ends the handshake and every waiter.
TEST(TlsSession, SilentPeerDeadlineAndCloseDuringHandshake) {
  testpeer::TCPPair tcp = testpeer::ConnectTCP();  // the server side never speaks TLS
  TLSConnPtr c = Client(tcp.client, TrustingClient());
  auto reader = std::async([&] {
    uint8_t b;
    return c->Read({&b, 1}).err;
  });
  std::this_thread::sleep_for(20ms);  // lets the reader start the handshake
  ASSERT_FALSE(c->SetWriteDeadline(base::Now() + 50ms));
  base::IoResult w = c->Write(base::AsBytes("x"));
  EXPECT_TRUE(base::IsTimeout(w.err)) << w.err.Text();
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the reader must still wait";
  ASSERT_FALSE(c->SetWriteDeadline({}));
  auto writer = std::async([&] { return c->Write(base::AsBytes("x")).err; });
  std::this_thread::sleep_for(20ms);
  (void)c->Close();  // nothing to do if closing fails
  ASSERT_EQ(reader.wait_for(kWatchdog), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_TRUE(base::Is(reader.get(), base::kErrClosed));
  EXPECT_TRUE(base::Is(writer.get(), base::kErrClosed));
}

// A handshake cut short by a deadline goes on with the next call once the peer answers.
TEST(TlsSession, HandshakeResumesAfterTimeOut) {
  TlsPair p = Wrap(TrustingClient(), RelayServer());
  ASSERT_FALSE(p.client->SetDeadline(base::Now() + 50ms));
  EXPECT_TRUE(base::IsTimeout(p.client->Handshake()));
  ASSERT_FALSE(p.client->SetDeadline({}));
  auto [c, s] = HandshakeBoth(p);
  EXPECT_FALSE(c) << c.Text();
  EXPECT_FALSE(s) << s.Text();
}

// The connection underneath ends between two records without close_notify: end of stream.
TEST(TlsSession, PlainCloseUnderneathIsEndOfStream) {
  testpeer::TCPPair tcp = testpeer::ConnectTCP();
  TLSConnPtr c = Client(tcp.client, TrustingClient());
  TLSConnPtr s = Server(tcp.server, RelayServer());
  auto server = std::async([&] {
    base::IoResult w = base::WriteAll(*s, base::AsBytes("bye"));
    (void)tcp.server->Close();  // nothing to do if closing fails
    return w.err;
  });
  std::string got(3, '\0');
  base::IoResult r = base::ReadFull(*c, base::AsWritableBytes(got));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, "bye");
  uint8_t b;
  EXPECT_EQ(c->Read({&b, 1}).err, base::kEOF);
  EXPECT_FALSE(server.get());
}

TEST(TlsPool, PEMBlocks) {
  const auto& pki = TestPKI();
  std::string key_only = pki.server.key_pem;
  std::string mixed = "junk before\n" + pki.server.key_pem + pki.ca.cert_pem + "between\n" +
                      "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n" +
                      pki.other_ca.cert_pem;
  struct Case {
    const char* name;
    std::string pem;
    size_t added;
  } cases[] = {
      {"empty", "", 0},
      {"a private key alone", key_only, 0},
      {"two certificates among other text", mixed, 2},
      {"a block without its end", "-----BEGIN CERTIFICATE-----\nMIIB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertPool pool;
    EXPECT_EQ(pool.AppendCertsFromPEM(c.pem), c.added);
    EXPECT_EQ(pool.certs().size(), c.added);
  }
  // PEM() gives back what was added, in a form that parses again.
  CertPool pool;
  pool.AppendCertsFromPEM(mixed);
  CertPool again;
  EXPECT_EQ(again.AppendCertsFromPEM(pool.PEM()), 2u);
  EXPECT_EQ(again.certs(), pool.certs());
}

TEST(TlsPool, SystemPoolAndKeyPairs) {
  auto sys = SystemCertPool();
  ASSERT_FALSE(sys.err) << sys.err.Text();
  EXPECT_TRUE(sys.pool.includes_system());

  const auto& pki = TestPKI();
  EXPECT_FALSE(LoadX509KeyPair(pki.server_cert_file, pki.server_key_file).err);
  auto missing = LoadX509KeyPair("/nonexistent/cert.pem", pki.server_key_file);
  EXPECT_EQ(missing.err.Text(), "open /nonexistent/cert.pem: no such file or directory");
  // A key that belongs to another certificate.
  auto mismatch = X509KeyPair(pki.server.cert_pem, pki.client.key_pem);
  EXPECT_TRUE(mismatch.err);
}

}  // namespace
}  // namespace qev::platform::tls

namespace qev::platform::tls {
namespace {

TEST(TlsALPN, ServerPicksItsFirstProtocolTheClientOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> server, client;
    std::string want;
  } cases[] = {
      {"both offered", {"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {"only HTTP/1.1 offered", {"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {"server wants HTTP/1.1 only", {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {"client offers nothing", {"h2", "http/1.1"}, {}, ""},
      {"server has no ALPN", {}, {"h2"}, ""},
      {"no protocol in common", {"h2"}, {"x-test"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cc = TrustingClient();
    cc.next_protos = c.client;
    ServerConfig sc = RelayServer();
    sc.next_protos = c.server;
    TlsPair p = Wrap(cc, sc);
    auto [client, server] = HandshakeBoth(p);
    ASSERT_FALSE(client) << client.Text();
    ASSERT_FALSE(server) << server.Text();
    EXPECT_EQ(p.server->NegotiatedProtocol(), c.want);
    EXPECT_EQ(p.client->NegotiatedProtocol(), c.want);
  }
}

TEST(TlsCertificateCallback, AskedForEveryHandshake) {
  const auto& pki = TestPKI();
  base::Mutex mu;
  CertificateResult current{{pki.server.cert_pem, pki.server.key_pem}, {}};
  ServerConfig sc;
  sc.get_certificate = [&] {
    base::MutexLock lock(mu);
    return current;
  };
  ClientConfig trustsOther = TrustingClient();
  trustsOther.roots = PoolOf(pki.other_ca.cert_pem);

  TlsPair first = Wrap(TrustingClient(), sc);
  auto [c1, s1] = HandshakeBoth(first);
  EXPECT_FALSE(c1) << c1.Text();
  {
    base::MutexLock lock(mu);
    current.cert = {pki.other_server.cert_pem, pki.other_server.key_pem};
  }
  TlsPair second = Wrap(trustsOther, sc);
  auto [c2, s2] = HandshakeBoth(second);
  EXPECT_FALSE(c2) << c2.Text();
  {
    base::MutexLock lock(mu);
    current.err = base::NewError("no certificate");
  }
  TlsPair third = Wrap(TrustingClient(), sc);
  auto client = std::async([&] { return third.client->Handshake(); });
  EXPECT_EQ(third.server->Handshake().Text(), "no certificate");
  (void)third.server->Close();  // nothing to do if closing fails
  EXPECT_TRUE(client.get());
}

}  // namespace
}  // namespace qev::platform::tls
