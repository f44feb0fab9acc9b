#include "platform/quic/certgen.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

namespace qev::platform::quic {
namespace {

struct Parsed {
  std::string serial;
  time_t not_before = 0;
  time_t not_after = 0;
};

Parsed Parse(const std::string& pem) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  Parsed p;
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) == 0) {
    char serial[64];
    size_t len = sizeof serial;
    gnutls_x509_crt_get_serial(crt, serial, &len);
    p.serial.assign(serial, len);
    p.not_before = gnutls_x509_crt_get_activation_time(crt);
    p.not_after = gnutls_x509_crt_get_expiration_time(crt);
  }
  gnutls_x509_crt_deinit(crt);
  return p;
}

TEST(CertgenTest, FreshSelfSignedPairs) {
  time_t before = time(nullptr);
  auto a = GenerateSelfSigned();
  auto b = GenerateSelfSigned();
  time_t after = time(nullptr);
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(a.pair.key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(a.pair.cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_NE(a.pair.key_pem, b.pair.key_pem);
  Parsed pa = Parse(a.pair.cert_pem), pb = Parse(b.pair.cert_pem);
  ASSERT_FALSE(pa.serial.empty());
  EXPECT_NE(pa.serial, pb.serial);
  EXPECT_LE(pa.serial.size(), 17u);  // at most 128 bits, plus a sign byte
  EXPECT_GE(pa.not_before, before - 3600);
  EXPECT_LE(pa.not_before, after - 3600);
  EXPECT_GE(pa.not_after, before + 3650 * 86400);
  EXPECT_LE(pa.not_after, after + 3650 * 86400);
}

}  // namespace
}  // namespace qev::platform::quic
