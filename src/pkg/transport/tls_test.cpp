/*
 * Tests the TLS settings builders by using what they return: in-process handshakes over loopback
 * TCP, QUIC dials on loopback, and exchanges with an openssl s_server process. Certificates come
 * from TestPKI, which has two CAs, so a test can show that a peer is accepted under one CA and
 * refused under the other. Most verification tests are tables whose rows state the expected
 * outcome, compared with whether an error came back. System roots are replaced by passing a pool
 * function to internal::newClientTLSConfig; the tests that go through the public builders meet the
 * machine's own store.
 */
#include "pkg/transport/tls.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <future>

#include "base/bytes.h"
#include "base/net.h"
#include "platform/quic/quic.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::transport {
namespace {

using namespace std::chrono_literals;
namespace tls = platform::tls;
namespace testpeer = platform::tls::testpeer;
using testpeer::TestPKI;

// The client's and the server's handshake results over a fresh loopback connection. A failed
// client is closed so that the server stops waiting; a server that refuses the client's
// certificate after the client finished (TLS 1.3) shows on the client's first read.
std::pair<base::Error, base::Error> Handshake(const tls::ClientConfig& c,
                                              const tls::ServerConfig& s) {
  testpeer::TCPPair tcp = testpeer::ConnectTCP();
  tls::TLSConnPtr client = tls::Client(tcp.client, c);
  tls::TLSConnPtr server = tls::Server(tcp.server, s);
  // The server needs a task of its own because each side of a handshake blocks until the other has
  // answered; run one after the other on this thread, the first would wait for a peer that never
  // starts.
  auto server_err = std::async([&] {
    base::Error err = server->Handshake();
    // This byte is sent only after a successful handshake, so its arrival tells the client that
    // the server accepted it too.
    if (!err) (void)base::WriteAll(*server, base::AsBytes("!"));  // the reader checks what arrives
    (void)server->Close();                                        // nothing to do if closing fails
    return err;
  });
  base::Error client_err = client->Handshake();
  if (!client_err) {
    // fails only when closed or without deadlines
    (void)client->SetReadDeadline(base::Now() + 30s);
    uint8_t b;
    // One byte is enough, as it is the server's "!". A server that failed closes without writing
    // it, so the read returns an error and that becomes the client's result.
    client_err = client->Read({&b, 1}).err;
  }
  (void)client->Close();  // nothing to do if closing fails
  // get() waits for the server task, which uses this function's locals by reference, so they must
  // outlive it. The client has to be closed before this point, or a server still in its handshake
  // could keep get() waiting.
  return {client_err, server_err.get()};
}

// Empty cert and key give a server with a random pair, and an empty ca one that asks for no client
// certificate. The check is EXPECT because gtest's ASSERT macros need a function that returns
// void; after a failure the caller still gets r.config.
tls::ServerConfig Server(const std::string& cert, const std::string& key,
                         const std::string& ca = "") {
  ServerTLSConfigResult r = NewServerTLSConfig(cert, key, ca);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.config;
}

tls::ServerConfig RelayServer() {
  return Server(TestPKI().server_cert_file, TestPKI().server_key_file);
}
// Its certificate verifies under other_ca_file and not under ca_file, the reverse of RelayServer.
// Both answer to the name relay.test, so between the two only the CA decides.
tls::ServerConfig OtherServer() {
  return Server(TestPKI().other_server_cert_file, TestPKI().other_server_key_file);
}

// A stand-in for the machine's trust store that holds the test CA.
internal::SystemPoolResult FakeSystemPool() {
  tls::CertPool pool;
  pool.AppendCertsFromPEM(TestPKI().ca.cert_pem);
  return {pool, {}};
}

// The parts of a certificate that the random pair test compares. The times are seconds since the
// epoch, and the serial holds raw bytes, not printable text.
struct Validity {
  time_t not_before = 0, not_after = 0;
  std::string serial;
};

Validity ReadCertificate(const std::string& pem) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  // The datum only points at the bytes of pem, which must therefore stay alive through the import.
  // The const_cast is there because the library's struct has a non-const pointer; the import reads
  // the data and does not write it.
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  Validity v;
  v.not_before = gnutls_x509_crt_get_activation_time(crt);
  v.not_after = gnutls_x509_crt_get_expiration_time(crt);
  char serial[64];
  // len goes in as the size of the buffer and comes back as the length of the serial. The string
  // is then built from pointer and length, since a serial may contain zero bytes that would cut a
  // C string short.
  size_t len = sizeof serial;
  gnutls_x509_crt_get_serial(crt, serial, &len);
  v.serial.assign(serial, len);
  gnutls_x509_crt_deinit(crt);
  return v;
}

TEST(ServerTLSConfig, RandomPairWhenCertificateOrKeyIsMissing) {
  // The clock is read before and after both calls, so the creation time of either pair lies
  // between the two values and the limits below need no added tolerance, however slow key
  // generation is.
  time_t before = time(nullptr);
  // Only one of the two files: the file is not read, a random pair is made.
  ServerTLSConfigResult a = NewServerTLSConfig("/nonexistent/cert.pem", "", "");
  ServerTLSConfigResult b = NewServerTLSConfig("", "", "");
  time_t after = time(nullptr);
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_NE(a.config.certificate.key_pem, b.config.certificate.key_pem);
  Validity va = ReadCertificate(a.config.certificate.cert_pem);
  Validity vb = ReadCertificate(b.config.certificate.cert_pem);
  EXPECT_NE(va.serial, vb.serial);
  for (const Validity& v : {va, vb}) {
    // Validity starts one hour before creation and ends 3650 days after it, 3650 * 86400 =
    // 315360000 seconds. With before = 10000 and after = 10002, not_before has to lie from 6400 to
    // 6402.
    EXPECT_GE(v.not_before, before - 3600);
    EXPECT_LE(v.not_before, after - 3600);
    EXPECT_GE(v.not_after, before + 3650 * 86400);
    EXPECT_LE(v.not_after, after + 3650 * 86400);
  }
  // Without a CA file the server has no pool to check clients against, so none is set.
  EXPECT_FALSE(a.config.client_cas);
}

TEST(ServerTLSConfig, CAFileRequiresClientCertificates) {
  const auto& pki = TestPKI();
  // One server configuration serves the three rows, and the client trusts the server's CA in each
  // of them. Only the client certificate differs, so a failed row can be put down to that.
  tls::ServerConfig server = Server(pki.server_cert_file, pki.server_key_file, pki.ca_file);
  struct Case {
    const char* name;
    std::string cert, key;
    bool ok;
  } cases[] = {
      {"no client certificate", "", "", false},
      {"one of another CA", pki.other_server_cert_file, pki.other_server_key_file, false},
      {"one of the CA file", pki.client_cert_file, pki.client_key_file, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTLSConfigResult client =
        NewClientTLSConfigWithSystemCA(c.cert, c.key, pki.ca_file, "relay.test", false);
    ASSERT_FALSE(client.err) << client.err.Text();
    auto [client_err, server_err] = Handshake(client.config, server);
    EXPECT_EQ(!client_err, c.ok) << client_err.Text();
    // Both ends are checked. In the refused rows the server reports its own verdict, while the
    // client learns of it at the latest from the read in Handshake.
    EXPECT_EQ(!server_err, c.ok) << server_err.Text();
  }
}

TEST(TLSConfigFiles, Errors) {
  const auto& pki = TestPKI();
  testpeer::TempDir dir;
  // This file is valid PEM that holds a private key and no certificate. It shows that the builders
  // look for certificates and do not settle for a file that merely parses.
  std::string key_only = dir.Write("key-only.pem", pki.server.key_pem);
  std::string missing = dir.path() + "/missing.pem";
  const std::string no_pem = "failed to parse CA certificate from file \"" + key_only +
                             "\": no valid PEM certificates found";
  const std::string no_file = "open " + missing + ": no such file or directory";
  struct Case {
    const char* name;
    // The builders run while the array is being initialised, so the loop only compares texts. A
    // builder that wrongly succeeded would leave an empty text and fail the comparison.
    base::Error err;
    std::string text;
  } cases[] = {
      {"server, key-only CA file", NewServerTLSConfig("", "", key_only).err, no_pem},
      {"client, key-only CA file",
       NewClientTLSConfigWithSystemCA("", "", key_only, "relay.test", false).err, no_pem},
      {"client, key-only CA file added to the system's",
       NewClientTLSConfigWithSystemCA("", "", key_only, "relay.test", true).err, no_pem},
      {"peer-to-peer client, key-only CA file", NewClientTLSConfig("", "", key_only, "x").err,
       no_pem},
      {"missing CA file", NewClientTLSConfigWithSystemCA("", "", missing, "x", false).err, no_file},
      {"missing certificate file",
       NewClientTLSConfigWithSystemCA(missing, pki.client_key_file, "", "x", false).err, no_file},
      {"missing key file of a server", NewServerTLSConfig(pki.server_cert_file, missing, "").err,
       no_file},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
  }
}

// A pool loader can fail in two ways: broken returns an error, while none returns neither a pool
// nor an error. Both must stop the builder, with and without a CA file, because carrying on would
// leave a client without the roots it was told to use.
TEST(ClientTLSConfig, SystemPoolFailures) {
  const base::Error cause = base::NewError("store unreadable");
  auto broken = [&] { return internal::SystemPoolResult{std::nullopt, cause}; };
  auto none = [] { return internal::SystemPoolResult{}; };
  for (const std::string& ca : {std::string(), TestPKI().ca_file}) {
    auto r = internal::newClientTLSConfig("", "", ca, "relay.test", true, broken);
    EXPECT_EQ(r.err.Text(), "failed to load system CA pool: store unreadable");
    // The text alone would also match if the cause had been flattened into a string; Is checks
    // that the original error can still be found in the chain.
    EXPECT_TRUE(base::Is(r.err, cause));
    r = internal::newClientTLSConfig("", "", ca, "relay.test", true, none);
    EXPECT_EQ(r.err.Text(), "failed to load system CA pool: no pool returned");
  }
  // A CA file alone never asks for the system's pool.
  auto alone = internal::newClientTLSConfig("", "", TestPKI().ca_file, "relay.test", false, broken);
  EXPECT_FALSE(alone.err) << alone.err.Text();
}

// Which servers the relay client settings accept, with the test CA standing in for the
// system's roots and the other CA in the CA file.
TEST(ClientTLSConfig, RelayServerIsAlwaysVerified) {
  const auto& pki = TestPKI();
  struct Case {
    const char* name;
    std::string ca_file;
    bool use_system;
    std::string server_name;
    bool system_server_ok;  // a server of the "system" CA
    bool file_server_ok;    // a server of the CA file
  } cases[] = {
      {"no CA file: the system's roots", "", false, "relay.test", true, false},
      {"no CA file, useSystemCa on: the same", "", true, "relay.test", true, false},
      {"no CA file, wrong name", "", false, "wrong.test", false, false},
      {"CA file alone", pki.other_ca_file, false, "relay.test", false, true},
      {"CA file added to the system's roots", pki.other_ca_file, true, "relay.test", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = internal::newClientTLSConfig("", "", c.ca_file, c.server_name, c.use_system,
                                          FakeSystemPool);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_FALSE(r.config.insecure_skip_verify);
    // Only the client's result counts here, since the question is which servers it accepts. Each
    // row meets both servers: "CA file alone", for example, has to refuse RelayServer, whose CA is
    // only in the fake system pool, and accept OtherServer.
    base::Error err = Handshake(r.config, RelayServer()).first;
    EXPECT_EQ(!err, c.system_server_ok) << err.Text();
    err = Handshake(r.config, OtherServer()).first;
    EXPECT_EQ(!err, c.file_server_ok) << err.Text();
  }
  // The real trust store knows neither test CA.
  auto real = NewClientTLSConfigWithSystemCA("", "", "", "relay.test", false);
  ASSERT_FALSE(real.err) << real.err.Text();
  EXPECT_TRUE(Handshake(real.config, RelayServer()).first);
}

TEST(ClientTLSConfig, PeerToPeerSettings) {
  // No CA file: a fresh self-signed peer is accepted.
  auto open = NewClientTLSConfig("", "", "", "127.0.0.1:7001");
  ASSERT_FALSE(open.err) << open.err.Text();
  // The flag is set here because no CA was given. The address passed as server name, port
  // included, would match no name in a fresh self-signed certificate, so the handshake below
  // succeeds only without verification.
  EXPECT_TRUE(open.config.insecure_skip_verify);
  auto [c, s] = Handshake(open.config, Server("", ""));
  EXPECT_FALSE(c) << c.Text();
  EXPECT_FALSE(s) << s.Text();
  // A CA file: verified against it alone.
  auto pinned = NewClientTLSConfig("", "", TestPKI().ca_file, "relay.test");
  ASSERT_FALSE(pinned.err) << pinned.err.Text();
  // An Error is true when it holds a failure, so EXPECT_FALSE means the server was accepted. Given
  // a CA file, the same builder verifies: RelayServer passes and OtherServer is refused.
  EXPECT_FALSE(Handshake(pinned.config, RelayServer()).first);
  EXPECT_TRUE(Handshake(pinned.config, OtherServer()).first);
}

// The relay's QUIC settings verify the server too: QUIC with TLS switched off still gets
// settings from the verifying builder.
TEST(ClientTLSConfig, QUICSettingsVerifyTheServer) {
  const auto& pki = TestPKI();
  auto server = ToQUICTLSSettings(RelayServer());
  // QUIC needs both ends to agree on an application protocol, so the listener and the client
  // settings are given the same one. Otherwise the dial would fail for a reason that has nothing
  // to do with certificates.
  server.alpn = {"qev"};
  // Port 0 lets the system choose a free port; the dials below take the real one from l->Addr().
  auto [l, lerr] = platform::quic::Listen("127.0.0.1:0", server, {});
  ASSERT_FALSE(lerr) << lerr.Text();
  struct Case {
    const char* name;
    std::string ca_file;
    bool ok;
  } cases[] = {
      {"the server's CA", pki.ca_file, true},
      {"another CA", pki.other_ca_file, false},
      {"no CA file: the system's roots", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClientTLSConfigWithSystemCA("", "", c.ca_file, "relay.test", false);
    ASSERT_FALSE(client.err) << client.err.Text();
    auto settings = ToQUICTLSSettings(client.config);
    settings.alpn = {"qev"};
    // Checked in each row, also where the dial is expected to fail. The flag shows that
    // verification survives the conversion to QUIC settings, and the dial shows that it takes
    // effect.
    EXPECT_TRUE(settings.verify_peer);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto conn = platform::quic::Dial(ctx, l->Addr().String(), settings, {});
    cancel();
    EXPECT_EQ(!conn.err, c.ok) << conn.err.Text();
  }
}

// The peer-to-peer QUIC tunnel: a listener with a random pair, a visitor that names the peer by
// its address text and accepts the certificate unverified.
TEST(ClientTLSConfig, QUICPeerToPeerSettings) {
  auto server = ToQUICTLSSettings(Server("", ""));
  server.alpn = {"qev"};
  auto [l, lerr] = platform::quic::Listen("127.0.0.1:0", server, {});
  ASSERT_FALSE(lerr) << lerr.Text();
  // The listener has to exist first, because its address text, with the port the system chose,
  // serves as the server name.
  auto client = NewClientTLSConfig("", "", "", l->Addr().String());
  ASSERT_FALSE(client.err) << client.err.Text();
  auto settings = ToQUICTLSSettings(client.config);
  settings.alpn = {"qev"};
  EXPECT_FALSE(settings.verify_peer);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto conn = platform::quic::Dial(ctx, l->Addr().String(), settings, {});
  cancel();
  EXPECT_FALSE(conn.err) << conn.err.Text();
}

// Against a real TLS server (openssl s_server, which echoes each line reversed) on a port of
// its own.
class OpenSSLServer {
 public:
  // Starts s_server with the relay certificate on the reserved port. The extra options go at the
  // end of the command line, and the output goes to a log in the temporary directory for use in
  // failure messages.
  explicit OpenSSLServer(std::vector<std::string> extra) {
    const auto& pki = TestPKI();
    std::vector<std::string> argv = {testpeer::FindProgram("openssl"),
                                     "s_server",
                                     "-accept",
                                     port_.Addr(),
                                     "-cert",
                                     pki.server_cert_file,
                                     "-key",
                                     pki.server_key_file,
                                     "-rev",
                                     "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testpeer::Process>(argv, dir_.path() + "/s_server.log");
  }
  // Starting the process is not enough, as it needs time to open its port; a test has to wait for
  // this before the first Exchange.
  bool Ready() { return proc_->Started() && testpeer::WaitForTCP(port_.port()); }
  std::string Addr() const { return port_.Addr(); }
  std::string Log() const { return proc_->Log(); }

 private:
  testpeer::TempDir dir_;
  testpeer::ReservedPort port_;  // its own until it ends
  // Declared last and so destroyed first: the process object goes while the directory with its log
  // and the port reservation still exist.
  std::unique_ptr<testpeer::Process> proc_;
};

// Sends a line and reads the server's reversed echo.
base::Error Exchange(const std::string& addr, const tls::ClientConfig& config) {
  // No handshake is called explicitly, so a refused certificate shows up as an error of the write
  // or the read. A server that turns down the client's certificate under TLS 1.3 may do so after
  // the write has already succeeded, which is why the echo has to be read as well.
  auto tcp = base::DialTCP(addr);
  if (tcp.err) return tcp.err;
  tls::TLSConnPtr c = tls::Client(tcp.conn, config);
  (void)c->SetDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  base::IoResult w = base::WriteAll(*c, base::AsBytes("hello\n"));
  if (w.err) return w.err;
  // Six bytes, the length of "hello\n". The server reverses the text of the line and keeps the
  // line feed at the end, which gives "olleh\n".
  std::string got(6, '\0');
  base::IoResult r = base::ReadFull(*c, base::AsWritableBytes(got));
  (void)c->Close();  // nothing to do if closing fails
  if (r.err) return r.err;
  if (got != "olleh\n") return base::NewError("unexpected echo " + got);
  return {};
}

TEST(ClientTLSConfig, AgainstOpenSSLServer) {
  // This comes before the servers are built because the program's path is the first element of
  // their command line, and an empty one could not be started.
  if (testpeer::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  const auto& pki = TestPKI();
  OpenSSLServer plain({});
  // -Verify makes a client certificate mandatory, with a chain depth of 1, and
  // -verify_return_error turns a failed check into a failed handshake. Without the latter s_server
  // would carry on after a verification error.
  OpenSSLServer strict({"-Verify", "1", "-verify_return_error", "-CAfile", pki.ca_file});
  ASSERT_TRUE(plain.Ready()) << plain.Log();
  ASSERT_TRUE(strict.Ready()) << strict.Log();
  struct Case {
    const char* name;
    // The rows point at the two running servers and share them, so a server has to keep serving
    // after a refused connection: the "test CA" row is followed by two that fail on plain.
    OpenSSLServer* server;
    std::string cert, key, ca, server_name;
    bool ok;
  } cases[] = {
      {"test CA", &plain, "", "", pki.ca_file, "relay.test", true},
      {"wrong CA", &plain, "", "", pki.other_ca_file, "relay.test", false},
      {"wrong server name", &plain, "", "", pki.ca_file, "elsewhere.test", false},
      {"client certificate required, none given", &strict, "", "", pki.ca_file, "relay.test",
       false},
      {"client certificate required and given", &strict, pki.client_cert_file, pki.client_key_file,
       pki.ca_file, "relay.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = NewClientTLSConfigWithSystemCA(c.cert, c.key, c.ca, c.server_name, false);
    ASSERT_FALSE(config.err) << config.err.Text();
    base::Error err = Exchange(c.server->Addr(), config.config);
    EXPECT_EQ(!err, c.ok) << err.Text() << "\n" << c.server->Log();
  }
}

}  // namespace
}  // namespace qev::transport
