// TLS settings for the rest of the system: server settings for plugins that terminate TLS and
// for the listener of a peer-to-peer QUIC tunnel, client settings for the relay server and for
// the peer-to-peer QUIC tunnel.
//
// `NewClientTLSConfigWithSystemCA` is for every TLS or QUIC connection to the relay server: its
// settings always verify the server's certificate, against the CA file, the system's roots, or
// both. Only the peer-to-peer tunnel of the xtcp visitor uses `NewClientTLSConfig`, which
// accepts the peer's random self-signed certificate when no CA file is given.
//
// A server without a certificate of its own gets a fresh random self-signed one; every call
// makes a new one, so two listeners never share a key.
//
// The functions keep no state and may be called from any number of threads at once. Their
// results are plain values for `platform::tls` sessions; `ToQUICTLSSettings` turns them into the
// settings of the QUIC layer.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/quic/settings.h"
#include "platform/tls/tls.h"

namespace qev::transport {

struct [[nodiscard]] ServerTLSConfigResult {
  platform::tls::ServerConfig config;
  base::Error err;
};

struct [[nodiscard]] ClientTLSConfigResult {
  platform::tls::ClientConfig config;
  base::Error err;
};

// Server settings: the pair of `certFile` and `keyFile` when both are given, else a random
// self-signed pair; with `caFile`, clients must present a certificate that chains to its CAs.
ServerTLSConfigResult NewServerTLSConfig(const std::string& certFile, const std::string& keyFile,
                                         const std::string& caFile);

// Client settings that always verify the server: against `caFile` alone, against `caFile` added
// to the system's roots with `useSystemCa`, or against the system's roots without a CA file.
// The pair of `certFile` and `keyFile`, when both are given, is the client certificate.
ClientTLSConfigResult NewClientTLSConfigWithSystemCA(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     const std::string& caFile,
                                                     const std::string& serverName,
                                                     bool useSystemCa);

// Client settings for the peer-to-peer tunnel: verified against `caFile` when given, otherwise
// the peer's certificate is accepted without verification.
ClientTLSConfigResult NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                         const std::string& caFile, const std::string& serverName);

// The same settings for the QUIC layer (the application protocols are the caller's).
platform::quic::TLSSettings ToQUICTLSSettings(const platform::tls::ClientConfig& config);
platform::quic::TLSSettings ToQUICTLSSettings(const platform::tls::ServerConfig& config);

namespace internal {

// The system's pool of trusted roots; a pool of none is reported as missing.
struct [[nodiscard]] SystemPoolResult {
  std::optional<platform::tls::CertPool> pool;
  base::Error err;
};
using SystemPoolLoader = std::function<SystemPoolResult()>;

// The steps of NewClientTLSConfigWithSystemCA with the system's pool taken from
// `loadSystemPool`, so that tests can stand in for the machine's trust store.
ClientTLSConfigResult newClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                         const std::string& caFile, const std::string& serverName,
                                         bool useSystemCa, const SystemPoolLoader& loadSystemPool);

struct [[nodiscard]] CertPoolResult {
  platform::tls::CertPool pool;
  base::Error err;
};
// A new pool with the certificates of `caFile`.
CertPoolResult newCertPool(const std::string& caFile);
// Adds every certificate of the PEM blocks of `caFile` to `pool`; fails when none was added.
base::Error appendCertsFromFile(platform::tls::CertPool& pool, const std::string& caFile);
// A new RSA key with a self-signed certificate, passed through PEM.
platform::tls::CertificateResult newRandomTLSKeyPair();

}  // namespace internal
}  // namespace qev::transport
