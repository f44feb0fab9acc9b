#include "platform/quic/certgen.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "base/socket_api.h"

namespace qev::platform::quic {
namespace {

constexpr int kRSABits = 2048;
constexpr time_t kBackdate = 60 * 60;
constexpr time_t kValidity = time_t{3650} * 24 * 60 * 60;

base::Error GnutlsError(const char* what, int rv) {
  return base::NewError(std::string("certificate: ") + what + ": " + gnutls_strerror(rv));
}

struct Crt {
  gnutls_x509_crt_t p = nullptr;
  ~Crt() {
    if (p) gnutls_x509_crt_deinit(p);
  }
};
struct Key {
  gnutls_x509_privkey_t p = nullptr;
  ~Key() {
    if (p) gnutls_x509_privkey_deinit(p);
  }
};

// A positive DER integer of 128 random bits; zero becomes one.
std::vector<uint8_t> RandomSerial() {
  uint8_t raw[16];
  gnutls_rnd(GNUTLS_RND_NONCE, raw, sizeof raw);
  size_t first = 0;
  while (first < sizeof raw && raw[first] == 0) first++;
  if (first == sizeof raw) return {1};
  std::vector<uint8_t> serial;
  if (raw[first] & 0x80) serial.push_back(0);
  serial.insert(serial.end(), raw + first, raw + sizeof raw);
  return serial;
}

std::string ExportPEM(int (*exp)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*), void* obj,
                      base::Error* err) {
  gnutls_datum_t out{};
  int rv = exp(obj, GNUTLS_X509_FMT_PEM, &out);
  if (rv < 0) {
    *err = GnutlsError("export", rv);
    return {};
  }
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

base::Error AddAltNames(gnutls_x509_crt_t crt, const CertRequest& req) {
  for (const auto& name : req.dns_names) {
    int rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                  static_cast<unsigned>(name.size()),
                                                  GNUTLS_FSAN_APPEND);
    if (rv < 0) return GnutlsError("DNS name", rv);
  }
  for (const auto& ip : req.ip_addresses) {
    uint8_t bin[16];
    unsigned len = 0;
    if (inet_pton(AF_INET, ip.c_str(), bin) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), bin) == 1) {
      len = 16;
    } else {
      return base::NewError("certificate: invalid IP address " + ip);
    }
    int rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bin, len,
                                                  GNUTLS_FSAN_APPEND);
    if (rv < 0) return GnutlsError("IP address", rv);
  }
  return {};
}

base::Error SetFields(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const CertRequest& req) {
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv < 0) return GnutlsError("version", rv);
  auto serial = RandomSerial();
  rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  if (rv < 0) return GnutlsError("serial", rv);
  rv = gnutls_x509_crt_set_activation_time(crt, time(nullptr) - kBackdate);
  if (rv < 0) return GnutlsError("activation time", rv);
  rv = gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + kValidity);
  if (rv < 0) return GnutlsError("expiration time", rv);
  rv = gnutls_x509_crt_set_key(crt, key);
  if (rv < 0) return GnutlsError("key", rv);
  if (!req.common_name.empty()) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, req.common_name.data(),
                                       static_cast<unsigned>(req.common_name.size()));
    if (rv < 0) return GnutlsError("subject", rv);
  }
  if (req.is_ca) {
    rv = gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    if (rv < 0) return GnutlsError("basic constraints", rv);
    rv = gnutls_x509_crt_set_key_usage(
        crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN | GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rv < 0) return GnutlsError("key usage", rv);
  }
  return AddAltNames(crt, req);
}

}  // namespace

PEMPairResult GenerateCertificate(const CertRequest& req) {
  Key key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.p);
  if (rv < 0) return {{}, GnutlsError("key init", rv)};
  rv = gnutls_x509_privkey_generate(key.p, GNUTLS_PK_RSA, kRSABits, 0);
  if (rv < 0) return {{}, GnutlsError("key generation", rv)};
  rv = gnutls_x509_crt_init(&crt.p);
  if (rv < 0) return {{}, GnutlsError("init", rv)};
  if (auto err = SetFields(crt.p, key.p, req)) return {{}, err};

  Crt issuer_crt;
  Key issuer_key;
  gnutls_x509_crt_t signer = crt.p;
  gnutls_x509_privkey_t signer_key = key.p;
  if (req.issuer) {
    gnutls_datum_t c{
        reinterpret_cast<unsigned char*>(const_cast<char*>(req.issuer->cert_pem.data())),
        static_cast<unsigned>(req.issuer->cert_pem.size())};
    gnutls_datum_t k{
        reinterpret_cast<unsigned char*>(const_cast<char*>(req.issuer->key_pem.data())),
        static_cast<unsigned>(req.issuer->key_pem.size())};
    if ((rv = gnutls_x509_crt_init(&issuer_crt.p)) < 0 ||
        (rv = gnutls_x509_crt_import(issuer_crt.p, &c, GNUTLS_X509_FMT_PEM)) < 0)
      return {{}, GnutlsError("issuer certificate", rv)};
    if ((rv = gnutls_x509_privkey_init(&issuer_key.p)) < 0 ||
        (rv = gnutls_x509_privkey_import(issuer_key.p, &k, GNUTLS_X509_FMT_PEM)) < 0)
      return {{}, GnutlsError("issuer key", rv)};
    signer = issuer_crt.p;
    signer_key = issuer_key.p;
  }
  rv = gnutls_x509_crt_sign2(crt.p, signer, signer_key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return {{}, GnutlsError("sign", rv)};

  PEMPairResult out;
  out.pair.cert_pem = ExportPEM(
      [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
        return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(o), f, d);
      },
      crt.p, &out.err);
  if (out.err) return out;
  out.pair.key_pem = ExportPEM(
      [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
        return gnutls_x509_privkey_export2(static_cast<gnutls_x509_privkey_t>(o), f, d);
      },
      key.p, &out.err);
  return out;
}

}  // namespace qev::platform::quic
