// TLS over any `Conn`: client and server sessions, the settings they are built from, and the
// certificate material those settings carry.
//
// `Client(conn, config)` and `Server(conn, config)` wrap a connection in a TLS session. Neither
// fails: the handshake runs on the first Read or Write (or an explicit `Handshake`), and a
// problem with the settings (an unreadable key, say) is that handshake's error. The handshake
// runs once: a second caller waits for the first one's result, within its own deadline.
//
// A `TLSConn` keeps the `Conn` contract of conn.h. Its deadlines are those of the connection
// underneath (the handshake obeys the deadline of the call that runs it as well as the deadline
// of each direction), a time-out leaves the session usable, and `Close` from any thread wakes
// every blocked call by closing the connection underneath; it sends the close_notify alert
// first when the handshake is done and no write is in progress. One reader and one writer may
// work at the same time. End of stream is `kEOF`: after the peer's close_notify, or when the
// connection underneath ends between two records.
//
// Settings are plain values. A client verifies the server's certificate chain and name unless
// `insecure_skip_verify` is set; without `roots` it trusts the system's store. A server that
// has `client_cas` requires a client certificate that chains to them.
//
// The session takes ownership of `conn`: closing the session closes it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace qev::platform::tls {

namespace internal {
struct CertPoolAccess;
}

// A certificate chain (leaf first) and its private key, as PEM text.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

struct [[nodiscard]] CertificateResult {
  Certificate cert;
  base::Error err;
};

// Reads a certificate chain and its key from two PEM files and checks that they belong
// together. Errors: the file's read error, or the TLS library's complaint about the contents.
CertificateResult LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);
// The same for PEM text.
CertificateResult X509KeyPair(std::string cert_pem, std::string key_pem);

// A set of trusted certificates: parsed certificates (DER), and optionally the system's store.
class CertPool {
 public:
  // An empty pool.
  CertPool() = default;

  // Adds every certificate found in the PEM blocks of `pem` (blocks of other types and
  // certificates that do not parse are skipped). Returns how many were added.
  size_t AppendCertsFromPEM(std::string_view pem);

  // Whether the system's trusted roots belong to the pool.
  bool includes_system() const { return system_; }
  // The certificates added, each in DER form.
  const std::vector<std::string>& certs() const { return der_; }
  // The added certificates as PEM text (the system's roots are not part of it).
  std::string PEM() const;

 private:
  friend struct internal::CertPoolAccess;
  bool system_ = false;
  std::vector<std::string> der_;
};

struct [[nodiscard]] CertPoolResult {
  CertPool pool;
  base::Error err;
};

// A pool of the system's trusted roots, to which further certificates may be added. Fails when
// the system's store cannot be read.
CertPoolResult SystemCertPool();

struct ClientConfig {
  // Presented when the server asks for a client certificate.
  std::optional<Certificate> certificate;
  // Matched against the server's certificate, and sent in the handshake when it is a host name
  // (not an IP address, nor a text with a port).
  std::string server_name;
  // Trusted roots; none: the system's store.
  std::optional<CertPool> roots;
  // Accept any certificate (for peers that present a random self-signed one).
  bool insecure_skip_verify = false;
  // Application protocols offered (ALPN), in order of preference; none: no ALPN.
  std::vector<std::string> next_protos;
};

struct ServerConfig {
  Certificate certificate;
  // When set, every client must present a certificate that chains to these roots.
  std::optional<CertPool> client_cas;
  // When set, asked once per handshake for the certificate to present, in place of
  // `certificate`; an error fails that handshake. Called on the handshaking task, so it must be
  // safe from many tasks at once.
  std::function<CertificateResult()> get_certificate;
  // Application protocols accepted (ALPN), in order of preference: the first of them that the
  // client offers is chosen. A client that offers none of them is still served, without a
  // protocol; none: no ALPN.
  std::vector<std::string> next_protos;
};

class TLSConn : public base::Conn {
 public:
  // Runs the handshake now unless it ran already; returns its result. Obeys both deadlines.
  virtual base::Error Handshake() = 0;
  // Server side: the name the client asked for (SNI), once the handshake is done; empty when
  // it sent none. Client side: the configured server name.
  virtual std::string ServerName() const = 0;
  // The application protocol agreed on (ALPN) once the handshake is done; empty when none.
  virtual std::string NegotiatedProtocol() const = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

TLSConnPtr Client(base::ConnPtr conn, ClientConfig config);
TLSConnPtr Server(base::ConnPtr conn, ServerConfig config);

}  // namespace qev::platform::tls
