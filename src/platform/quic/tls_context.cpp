/*
 * Turns certificate, key, trust and ALPN settings into GnuTLS credentials and then into TLS
 * sessions ready for ngtcp2. `New` runs `Load`, which checks the settings and fixes what later
 * calls depend on: the credentials, the protocol list, whether peers are verified and, for a
 * server, the reset secret. `NewSession` is const and only reads that state, so a context must
 * have passed `Load` first. After a handshake, `ALPNAgreed` compares the chosen protocol with the
 * same list, and `HandshakeError` turns a failure into a readable error.
 */
#include "platform/quic/tls_context.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "base/file.h"
#include "base/socket_api.h"

namespace qev::platform::quic::internal {
namespace {

// TLS 1.3 only, with the cipher suites QUIC allows; the compatibility mode has no place in QUIC.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

base::Error TLSError(const std::string& what, int rv) {
  return base::NewError("quic: tls: " + what + ": " + gnutls_strerror(rv));
}

// The datum only points into `s`, so the string must stay alive and unchanged while GnuTLS uses
// it. The cast drops const because the datum type has no const form.
gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// The buffer has the 16 bytes an IPv6 address needs; the parsed address itself is thrown away,
// only the success of parsing counts.
bool IsIPLiteral(const std::string& name) {
  uint8_t buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Whether `name` may go out as SNI: a host name, never an IP literal or an address with a port
// (the peer-to-peer side names its peer by "ip:port").
bool SendableAsSNI(const std::string& name) {
  if (name.empty() || name.size() > 253 || IsIPLiteral(name)) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TLSContext::~TLSContext() {
  // The pointer is still null when allocating the credentials failed in `Load`.
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

TLSContext::Result TLSContext::New(const TLSSettings& s, bool server) {
  // The constructor is private, which rules out `std::make_shared`. If `Load` fails halfway,
  // dropping this pointer runs the destructor and frees whatever credentials were already
  // allocated.
  std::shared_ptr<TLSContext> ctx(new TLSContext());
  ctx->server_ = server;
  if (auto err = ctx->Load(s)) return {nullptr, err};
  return {ctx, {}};
}

base::Error TLSContext::Load(const TLSSettings& s) {
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv < 0) return TLSError("credentials", rv);
  // A certificate counts only together with its key. Text given in memory wins over files, and a
  // client with neither goes on without a certificate of its own.
  bool has_pem = !s.cert_pem.empty() && !s.key_pem.empty();
  bool has_files = !s.cert_file.empty() && !s.key_file.empty();
  std::string key_pem;  // a server's, for its reset secret
  if (has_pem) {
    gnutls_datum_t c = Datum(s.cert_pem), k = Datum(s.key_pem);
    rv = gnutls_certificate_set_x509_key_mem(cred_, &c, &k, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return TLSError("certificate and key", rv);
    if (server_) key_pem = s.key_pem;
  } else if (has_files) {
    rv = gnutls_certificate_set_x509_key_file(cred_, s.cert_file.c_str(), s.key_file.c_str(),
                                              GNUTLS_X509_FMT_PEM);
    if (rv < 0) return TLSError("certificate and key files", rv);
    if (server_) {
      // GnuTLS has loaded the key from this file already, but the secret derived below needs the
      // raw bytes of the file as well.
      base::ReadFileResult key = base::ReadFile(s.key_file);
      if (key.err)
        return base::NewError("quic: tls: key file " + s.key_file + ": " + key.err.Text());
      key_pem = std::move(key.data);
    }
  } else if (server_) {
    return base::NewError("quic: tls: a server needs a certificate and its key");
  }
  if (!s.ca_file.empty()) {
    rv = gnutls_certificate_set_x509_trust_file(cred_, s.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return TLSError("CA file " + s.ca_file, rv);
    // The call returns the number of certificates it took in, so zero is no GnuTLS error and has
    // to be refused separately.
    if (rv == 0) return base::NewError("quic: tls: no certificate in CA file " + s.ca_file);
    has_roots_ = true;
  }
  if (!s.ca_pem.empty()) {
    gnutls_datum_t c = Datum(s.ca_pem);
    rv = gnutls_certificate_set_x509_trust_mem(cred_, &c, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return TLSError("CA certificates", rv);
    if (rv == 0) return base::NewError("quic: tls: no CA certificate in the given text");
    has_roots_ = true;
  }
  if (s.use_system_roots) {
    rv = gnutls_certificate_set_x509_system_trust(cred_);
    if (rv < 0) return TLSError("system trust store", rv);
    has_roots_ = true;
  }
  for (const auto& p : s.alpn) {
    // On the wire an ALPN name has a one-byte length and may not be empty, which gives the range
    // of 1 to 255 bytes.
    if (p.empty() || p.size() > 255) return base::NewError("quic: tls: invalid ALPN protocol");
  }
  if (s.alpn.empty()) return base::NewError("quic: tls: no application protocol");
  alpn_ = s.alpn;
  if (server_) {
    // A server checks clients only when it was given roots to check them against.
    verify_ = has_roots_;
    // A keyed hash: the tokens it makes tell nothing of the private key.
    static constexpr char kLabel[] = "qev quic stateless reset secret";
    // SHA-256 gives 32 bytes, and the call writes them straight into the vector, so it must have
    // its size beforehand. The private key's PEM text is the HMAC key and the label, without its
    // closing zero byte, is the message. The same key saved with different line breaks would
    // therefore give another secret.
    reset_secret_.resize(32);
    rv = gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_pem.data(), key_pem.size(), kLabel,
                          sizeof kLabel - 1, reset_secret_.data());
    if (rv < 0) return TLSError("reset secret", rv);
    return {};
  }
  verify_ = s.verify_peer;
  server_name_ = s.server_name;
  // The name is kept even when it cannot be sent: verification in `NewSession` still uses it.
  sni_ = SendableAsSNI(server_name_);
  if (verify_ && !has_roots_)
    return base::NewError("quic: tls: no trusted roots to verify the server");
  if (verify_ && server_name_.empty())
    return base::NewError("quic: tls: a server name is needed to verify the server");
  return {};
}

base::Error TLSContext::NewSession(ngtcp2_crypto_conn_ref* ref, gnutls_session_t* out) const {
  gnutls_session_t s = nullptr;
  // QUIC does not use the EndOfEarlyData message of TLS 1.3, hence the extra flag for both sides.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return TLSError("session", rv);
  // Each step after `gnutls_init` must leave through this helper, or the half-built session would
  // leak. `out` is not touched on failure.
  auto fail = [&](const char* what, int code) {
    gnutls_deinit(s);
    return TLSError(what, code);
  };
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(s)
               : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The helper's result is not a GnuTLS error code, so a general one stands in for the error text.
  if (rv != 0) return fail("QUIC setup", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return fail("priority", rv);
  // GnuTLS keeps a pointer to the credentials rather than a copy, so this context has to outlive
  // the session.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) < 0)
    return fail("credentials", rv);
  // These entries point into the strings of `alpn_`. The mandatory flag makes the handshake fail
  // when the two sides share no protocol.
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn_) protos.push_back(Datum(p));
  rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return fail("ALPN", rv);
  if (server_) {
    if (verify_) {
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
      // With a null name only the certificate chain is checked, as a server has no host name to
      // expect from a client.
      gnutls_session_set_verify_cert(s, nullptr, 0);
    }
  } else {
    if (sni_ && (rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name_.data(),
                                             server_name_.size())) < 0)
      return fail("server name", rv);
    if (verify_) gnutls_session_set_verify_cert(s, server_name_.c_str(), 0);
  }
  // Reached only when every step has succeeded; from here on the caller owns the session and has
  // to deinitialize it.
  gnutls_session_set_ptr(s, ref);
  *out = s;
  return {};
}

bool TLSContext::ALPNAgreed(gnutls_session_t session) const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return false;
  for (const auto& p : alpn_) {
    // The selected protocol is a counted byte string without a closing zero, so sizes are compared
    // before the bytes.
    if (p.size() == proto.size && memcmp(p.data(), proto.data, p.size()) == 0) return true;
  }
  return false;
}

base::Error TLSContext::HandshakeError(gnutls_session_t session, int liberr, uint8_t alert) const {
  unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
  if (status != 0) {
    gnutls_datum_t text{};
    std::string why = "certificate verification failed";
    // GnuTLS allocates the text, so it is copied into `why` first and then released with
    // `gnutls_free`.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      why += ": " + std::string(reinterpret_cast<char*>(text.data), text.size);
      gnutls_free(text.data);
    }
    return base::NewError("quic: tls: " + why);
  }
  if (alert != 0) {
    // The lookup returns null for an alert GnuTLS has no name for; the message then shows its
    // number.
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return base::NewError(std::string("quic: tls: handshake failed: ") +
                          (name ? name : "alert " + std::to_string(alert)));
  }
  return base::NewError(std::string("quic: tls: handshake failed: ") +
                        (liberr < 0 ? gnutls_strerror(liberr) : "error"));
}

}  // namespace qev::platform::quic::internal
