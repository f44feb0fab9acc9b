// GnuTLS helpers shared by the files of this module (internal): errors, credentials built from
// the settings of tls.h.
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <memory>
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

// Certificate credentials: a certificate to present and the roots to trust. Once built they
// are only read, so that the sessions of equal settings share one set (see Shared).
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

  struct [[nodiscard]] SharedResult {
    std::shared_ptr<const Credentials> creds;
    base::Error err;
  };
  // The credentials built by `build` for the settings that `key` spells out in full, shared
  // with every live session of the same key: the roots (the system's store among them) are then
  // parsed and held once, not once per connection. Safe from many tasks at once; a failure of
  // `build` is returned and nothing is kept. An empty key shares nothing.
  static SharedResult Shared(const std::string& key,
                             const std::function<base::Error(Credentials&)>& build);

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace qev::platform::tls::internal
