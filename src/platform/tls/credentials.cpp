/*
 * Wraps GnuTLS certificate credentials and lets callers with equal settings use one object. Init
 * allocates the handle and has to come before SetKeyPair and SetRoots, which fill it. Shared runs
 * the caller's build function on a new object and hands the result out as const, remembering it
 * under the key for as long as somebody holds it.
 */
#include <mutex>
#include <unordered_map>

#include "base/mutex.h"
#include "platform/tls/tls_internal.h"

namespace qev::platform::tls::internal {

base::Error LibError(std::string_view what, int rv) {
  return base::NewError("tls: " + std::string(what) + ": " + gnutls_strerror(rv));
}

Credentials::~Credentials() {
  // The handle stays null when Init was not called.
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

base::Error Credentials::Init() {
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv < 0) return LibError("credentials", rv);
  return {};
}

base::Error Credentials::SetKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  gnutls_datum_t cert = Datum(cert_pem), key = Datum(key_pem);
  int rv =
      gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return LibError("certificate and key", rv);
  return {};
}

base::Error Credentials::SetRoots(const CertPool& pool) {
  // A certificate that is refused ends the loop with an error, and those before it stay loaded.
  for (const std::string& der : pool.certs()) {
    gnutls_datum_t d = Datum(der);
    int rv = gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_DER);
    if (rv < 0) return LibError("trusted certificate", rv);
  }
  if (pool.includes_system()) {
    int rv = gnutls_certificate_set_x509_system_trust(cred_);
    if (rv < 0) return LibError("system trust store", rv);
  }
  return {};
}

Credentials::SharedResult Credentials::Shared(
    const std::string& key, const std::function<base::Error(Credentials&)>& build) {
  static base::Mutex mu;
  // Weak pointers let credentials die with their last user. The table itself is not deleted, so
  // threads still running at exit can use it.
  static auto* live PT_GUARDED_BY(mu) =
      new std::unordered_map<std::string, std::weak_ptr<const Credentials>>;
  if (key.empty()) {  // settings without a key are not shared
    auto own = std::make_shared<Credentials>();
    if (base::Error err = build(*own)) return {nullptr, err};
    return {own, {}};
  }
  {
    base::MutexLock lock(mu);
    auto it = live->find(key);
    if (it != live->end()) {
      if (std::shared_ptr<const Credentials> found = it->second.lock()) return {found, {}};
    }
  }
  // Built without the lock: parsing a store of roots takes a while.
  auto made = std::make_shared<Credentials>();
  if (base::Error err = build(*made)) return {nullptr, err};
  base::MutexLock lock(mu);
  std::weak_ptr<const Credentials>& slot = (*live)[key];
  // Two threads may miss the same key and both build. The second to get here returns the first
  // one's object and drops its own.
  if (std::shared_ptr<const Credentials> raced = slot.lock()) return {raced, {}};
  // The entry survives the sweep below because made still owns the object.
  slot = made;
  // Entries of settings no session uses any more go.
  for (auto it = live->begin(); it != live->end();) {
    it = it->second.expired() ? live->erase(it) : std::next(it);
  }
  return {made, {}};
}

}  // namespace qev::platform::tls::internal
