// GnuTLS helpers shared by the files of this module (internal): errors, credentials built from
// the settings of tls.h.
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tls/tls.h"

namespace qev::platform::tls::internal {

inline gnutls_datum_t Datum(std::string_view s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// "tls: <what>: <library's text>".
base::Error LibError(std::string_view what, int rv);

struct CertPoolAccess {
  static void MarkSystem(CertPool& pool) { pool.system_ = true; }
};

// Certificate credentials of one session: its own certificate and the roots it trusts.
class Credentials {
 public:
  Credentials() = default;
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  base::Error Init();
  base::Error SetKeyPair(std::string_view cert_pem, std::string_view key_pem);
  // Trusts the pool's certificates (and the system's store when the pool includes it).
  base::Error SetRoots(const CertPool& pool);
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace qev::platform::tls::internal
