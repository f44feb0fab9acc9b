/*
 * Turns certificate, key and CA file paths into TLS settings, and those settings into the form the
 * QUIC layer takes. Both client builders load the optional client certificate and the server name
 * through ClientBasics; they differ in where the trusted roots come from and whether the peer is
 * verified at all. Errors travel inside the result structs, so callers must look at err before
 * using the config or pool beside it.
 */
#include "pkg/transport/tls.h"

#include "base/file.h"
#include "base/format.h"
#include "platform/quic/certgen.h"

namespace qev::transport {

namespace tls = platform::tls;

namespace internal {

base::Error appendCertsFromFile(tls::CertPool& pool, const std::string& caFile) {
  base::ReadFileResult file = base::ReadFile(caFile);
  if (file.err) return file.err;
  // The call returns how many certificates it added, and only a count of zero is an error. Without
  // this test a file with no certificate would give an empty pool that surfaces only later, as
  // failed handshakes.
  if (pool.AppendCertsFromPEM(file.data) == 0) {
    return base::Errorf(
        "failed to parse CA certificate from file %q: no valid PEM certificates found", caFile);
  }
  return {};
}

CertPoolResult newCertPool(const std::string& caFile) {
  CertPoolResult out;
  out.err = appendCertsFromFile(out.pool, caFile);
  return out;
}

tls::CertificateResult newRandomTLSKeyPair() {
  platform::quic::PEMPairResult pair = platform::quic::GenerateSelfSigned();
  if (pair.err) return {{}, pair.err};
  // Goes through the same PEM parsing as a pair supplied by the caller, so both kinds reach the
  // server config in the same form.
  return tls::X509KeyPair(std::move(pair.pair.cert_pem), std::move(pair.pair.key_pem));
}

namespace {

SystemPoolResult LoadSystemPool() {
  tls::CertPoolResult sys = tls::SystemCertPool();
  if (sys.err) return {std::nullopt, sys.err};
  return {std::move(sys.pool), {}};
}

// The system's pool from `load`, with the texts of a failure.
CertPoolResult SystemPool(const SystemPoolLoader& load) {
  SystemPoolResult sys = load();
  // The error is tested before the pool, so a loader that gives both an error and no pool is
  // reported with its cause. The second test guards the dereference below.
  if (sys.err) return {{}, base::Errorf("failed to load system CA pool: %w", sys.err)};
  if (!sys.pool) return {{}, base::NewError("failed to load system CA pool: no pool returned")};
  return {std::move(*sys.pool), {}};
}

// Steps shared by the client builders: the client certificate and the server name.
base::Error ClientBasics(const std::string& certFile, const std::string& keyFile,
                         const std::string& serverName, tls::ClientConfig& config) {
  // The client certificate is optional and needs both paths. With only one given, the config
  // carries no certificate and no error is returned.
  if (!certFile.empty() && !keyFile.empty()) {
    tls::CertificateResult pair = tls::LoadX509KeyPair(certFile, keyFile);
    if (pair.err) return pair.err;
    config.certificate = std::move(pair.cert);
  }
  config.server_name = serverName;
  return {};
}

}  // namespace

ClientTLSConfigResult newClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                         const std::string& caFile, const std::string& serverName,
                                         bool useSystemCa, const SystemPoolLoader& loadSystemPool) {
  ClientTLSConfigResult out;
  if ((out.err = ClientBasics(certFile, keyFile, serverName, out.config))) return out;
  CertPoolResult roots;
  if (caFile.empty()) {
    roots = SystemPool(loadSystemPool);
  } else if (useSystemCa) {
    roots = SystemPool(loadSystemPool);
    // The file is added only to a pool that loaded; otherwise the append would overwrite the
    // system pool's error.
    if (!roots.err) roots.err = appendCertsFromFile(roots.pool, caFile);
  } else {
    roots = newCertPool(caFile);
  }
  // Returns a fresh config with the error, so a certificate loaded above does not leave with a
  // failed result.
  if (roots.err) return {{}, roots.err};
  out.config.roots = std::move(roots.pool);
  return out;
}

}  // namespace internal

ServerTLSConfigResult NewServerTLSConfig(const std::string& certFile, const std::string& keyFile,
                                         const std::string& caFile) {
  tls::CertificateResult pair = !certFile.empty() && !keyFile.empty()
                                    ? tls::LoadX509KeyPair(certFile, keyFile)
                                    : internal::newRandomTLSKeyPair();
  if (pair.err) return {{}, pair.err};
  ServerTLSConfigResult out;
  out.config.certificate = std::move(pair.cert);
  // Without a CA file client_cas stays unset, which ToQUICTLSSettings reads as no CA to pass on.
  if (!caFile.empty()) {
    internal::CertPoolResult pool = internal::newCertPool(caFile);
    if (pool.err) return {{}, pool.err};
    out.config.client_cas = std::move(pool.pool);
  }
  return out;
}

ClientTLSConfigResult NewClientTLSConfigWithSystemCA(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     const std::string& caFile,
                                                     const std::string& serverName,
                                                     bool useSystemCa) {
  return internal::newClientTLSConfig(certFile, keyFile, caFile, serverName, useSystemCa,
                                      internal::LoadSystemPool);
}

ClientTLSConfigResult NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                         const std::string& caFile, const std::string& serverName) {
  if (!caFile.empty()) {
    // Passing false keeps the system's roots out: the peer must chain to the given file alone.
    return internal::newClientTLSConfig(certFile, keyFile, caFile, serverName, false,
                                        internal::LoadSystemPool);
  }
  ClientTLSConfigResult out;
  out.err = internal::ClientBasics(certFile, keyFile, serverName, out.config);
  if (out.err) return {{}, out.err};
  // The roots stay unset on this path. ToQUICTLSSettings then yields verify_peer = false and,
  // through its else branch, use_system_roots = false.
  out.config.insecure_skip_verify = true;
  return out;
}

platform::quic::TLSSettings ToQUICTLSSettings(const tls::ClientConfig& config) {
  platform::quic::TLSSettings s;
  if (config.certificate) {
    s.cert_pem = config.certificate->cert_pem;
    s.key_pem = config.certificate->key_pem;
  }
  s.server_name = config.server_name;
  s.verify_peer = !config.insecure_skip_verify;
  // A pool knows whether it contains the system's roots, so a CA file alone and a CA file added to
  // the system's roots stay distinct in the QUIC settings.
  if (config.roots) {
    s.ca_pem = config.roots->PEM();
    s.use_system_roots = config.roots->includes_system();
  } else {
    // With no pool, the system's roots are the only thing left to verify against, so they are used
    // exactly when verification is on.
    s.use_system_roots = s.verify_peer;
  }
  return s;
}

platform::quic::TLSSettings ToQUICTLSSettings(const tls::ServerConfig& config) {
  platform::quic::TLSSettings s;
  s.cert_pem = config.certificate.cert_pem;
  s.key_pem = config.certificate.key_pem;
  if (config.client_cas) {
    s.ca_pem = config.client_cas->PEM();
    s.use_system_roots = config.client_cas->includes_system();
  }
  return s;
}

}  // namespace qev::transport
