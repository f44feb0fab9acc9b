// The GnuTLS side of QUIC connections (internal to this module): credentials built once from
// `TLSSettings`, and one configured TLS session per connection for the QUIC library's crypto
// helper.
//
// A TLSContext is immutable after `New` and may be shared by the connections of a listener.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/quic/settings.h"

namespace qev::platform::quic::internal {

class TLSContext {
 public:
  struct [[nodiscard]] Result {
    std::shared_ptr<const TLSContext> ctx;
    base::Error err;
  };
  static Result New(const TLSSettings& settings, bool server);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // A new session for one connection, with `ref` as its session pointer (the crypto helper finds
  // the QUIC connection through it).
  base::Error NewSession(ngtcp2_crypto_conn_ref* ref, gnutls_session_t* out) const;
  // Whether the handshake agreed on one of our application protocols.
  bool ALPNAgreed(gnutls_session_t session) const;
  // The error of a failed handshake, as precise as the session can tell.
  base::Error HandshakeError(gnutls_session_t session, int liberr, uint8_t alert) const;
  // A server's key for stateless reset tokens, derived from its private key: a server started
  // again with the same key gives the same tokens, so that its resets end the connections it
  // had before (clients of the old process learn of its end at once). Empty for a client.
  const std::vector<uint8_t>& reset_secret() const { return reset_secret_; }

 private:
  TLSContext() = default;
  base::Error Load(const TLSSettings& s);

  bool server_ = false;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::string> alpn_;
  std::string server_name_;
  bool sni_ = false;     // send server_name_ as SNI
  bool verify_ = false;  // check the peer's certificate
  bool has_roots_ = false;
  std::vector<uint8_t> reset_secret_;
};

}  // namespace qev::platform::quic::internal
