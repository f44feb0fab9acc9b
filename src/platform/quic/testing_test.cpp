/*
 * Builds a connected client and server over loopback for tests. Connect() listens, dials and
 * accepts in turn on the calling thread, with TLS settings whose certificates come from one PKI
 * shared by the whole process. The client trusts the CA that signed the server's certificate and
 * expects the name it carries.
 */
#include "platform/quic/testing_test.h"

namespace qev::platform::quic::testing {

const TestPKI& PKI() {
  static const TestPKI pki = [] {
    TestPKI p;
    CertRequest ca;
    ca.common_name = "test CA";
    ca.is_ca = true;
    p.ca = GenerateCertificate(ca).pair;
    ca.common_name = "other CA";
    p.other_ca = GenerateCertificate(ca).pair;
    CertRequest server;
    server.common_name = "quic.test";
    server.dns_names = {"quic.test"};
    server.ip_addresses = {"127.0.0.1"};
    // Points into `p`, so p.ca must be filled before this certificate is generated.
    server.issuer = &p.ca;
    p.server = GenerateCertificate(server).pair;
    CertRequest client;
    client.common_name = "client";
    client.issuer = &p.ca;
    p.client = GenerateCertificate(client).pair;
    return p;
  }();
  return pki;
}

TLSSettings ServerTLS() {
  TLSSettings s;
  s.cert_pem = PKI().server.cert_pem;
  s.key_pem = PKI().server.key_pem;
  s.alpn = {kALPN};
  return s;
}

TLSSettings ClientTLS() {
  TLSSettings s;
  s.ca_pem = PKI().ca.cert_pem;
  s.server_name = "quic.test";
  s.alpn = {kALPN};
  return s;
}

Pair Connect(const Config& client_cfg, const Config& server_cfg) {
  Pair p;
  // Port 0 lets the system pick a free port, so the dial below asks the listener for its address.
  auto [l, err] = Listen("127.0.0.1:0", ServerTLS(), server_cfg);
  EXPECT_FALSE(err) << err.Text();
  // EXPECT_FALSE does not stop the function; on failure the caller gets a partly filled Pair.
  if (err) return p;
  p.listener = l;
  auto [c, derr] = Dial(base::Background(), l->Addr().String(), ClientTLS(), client_cfg);
  EXPECT_FALSE(derr) << derr.Text();
  if (derr) return p;
  p.client = c;
  auto [s, aerr] = l->Accept();
  EXPECT_FALSE(aerr) << aerr.Text();
  p.server = s;
  return p;
}

}  // namespace qev::platform::quic::testing
