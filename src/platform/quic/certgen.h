// X.509 certificates made on the spot: the fresh self-signed pair of a QUIC listener that has no
// certificate of its own, and (for tests and tools) a small CA with the pairs it issues.
//
// Every pair is an RSA 2048-bit key (PKCS #1, PEM type "RSA PRIVATE KEY") with a certificate
// (PEM type "CERTIFICATE") valid from one hour before its creation until 3650 days after it, with
// a random serial number in [1, 2^128). The functions keep no state and may be called from any
// thread; each call makes a new key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qev::platform::quic {

struct PEMPair {
  std::string cert_pem;
  std::string key_pem;
};

struct [[nodiscard]] PEMPairResult {
  PEMPair pair;
  base::Error err;
};

struct CertRequest {
  // Subject common name; empty for an empty subject.
  std::string common_name;
  // Subject alternative names.
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // A CA certificate (basic constraints CA, key usage cert-sign) instead of an end-entity one.
  bool is_ca = false;
  // The issuer; nullptr for a self-signed certificate.
  const PEMPair* issuer = nullptr;
};

// A new key and its certificate as the request says.
PEMPairResult GenerateCertificate(const CertRequest& request);

// A new self-signed pair with empty subject and issuer and no extensions.
inline PEMPairResult GenerateSelfSigned() {
  return GenerateCertificate(CertRequest{});
}

}  // namespace qev::platform::quic
