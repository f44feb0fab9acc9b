/*
 * Builds the handler and TLS settings of an HTTPS server whose certificate can change while it
 * runs. New loads the pair through Reload, which publishes a snapshot in state_; the certificate
 * callback loads that pointer on each call, so a renewed pair reaches new handshakes without a
 * restart. Writers take reloadMu_, readers only the atomic pointer.
 */
#include "pkg/plugin/client/internal/httpsserver/httpsserver.h"
#include "base/mutex.h"

#include "base/file.h"
#include "base/format.h"
#include "pkg/transport/tls.h"
#include "pkg/util/http/host.h"

namespace qev::plugin::client::httpsserver {

namespace http = platform::http;
namespace tls = platform::tls;

http::HandlerPtr WithMisdirectedRequestCheck(http::HandlerPtr handler) {
  return http::HandlerFunc([handler](http::ResponseWriter& w, const http::Request& r) {
    if (r.tls) {
      std::string sni = util::http::CanonicalHost(r.tls_server_name).first;
      std::string host = util::http::CanonicalHost(r.host).first;
      // One connection can carry requests for several hosts, so the check runs per request; 421
      // tells the client to retry on another connection.
      if (!sni.empty() && sni != host) {
        w.WriteHeader(421);
        return;
      }
    }
    handler->ServeHTTP(w, r);
  });
}

Server::NewResult Server::New(http::HandlerPtr handler, std::string crtPath, std::string keyPath,
                              bool enableHTTP2) {
  auto s = std::make_shared<Server>();
  s->crtPath_ = std::move(crtPath);
  s->keyPath_ = std::move(keyPath);
  if (!s->crtPath_.empty() && !s->keyPath_.empty()) {
    if (base::Error err = s->Reload()) {
      return {nullptr, base::Errorf("gen TLS config error: %v", err)};
    }
    // The server owns this callback through tlsConfig_, so a strong capture would form a cycle and
    // never free it.
    std::weak_ptr<Server> weak = s;
    s->tlsConfig_.get_certificate = [weak]() -> tls::CertificateResult {
      auto self = weak.lock();
      auto snap = self ? self->state_.load() : nullptr;
      if (!snap || !snap->cert) return {{}, base::NewError("tls: no certificate")};
      return {*snap->cert, {}};
    };
  } else {
    transport::ServerTLSConfigResult cfg =
        transport::NewServerTLSConfig(s->crtPath_, s->keyPath_, "");
    if (cfg.err) return {nullptr, base::Errorf("gen TLS config error: %v", cfg.err)};
    s->tlsConfig_ = std::move(cfg.config);
  }
  // Without HTTP/2 only HTTP/1.1 is offered, so a client that asks for h2 gets HTTP/1.1.
  s->tlsConfig_.next_protos = enableHTTP2 ? std::vector<std::string>{"h2", "http/1.1"}
                                          : std::vector<std::string>{"http/1.1"};
  s->handler_ = WithMisdirectedRequestCheck(std::move(handler));
  return {s, {}};
}

base::Error Server::Reload() {
  if (crtPath_.empty() || keyPath_.empty()) return {};
  base::MutexLock lock(reloadMu_);
  std::shared_ptr<const Snapshot> current = state_.load();
  // Changes only err in a copy of the current snapshot, so handshakes keep the old certificate. On
  // a first load there is none to keep.
  auto fail = [&](base::Error err) {
    auto next = std::make_shared<Snapshot>(current ? *current : Snapshot{});
    next->err = err;
    Publish(std::move(next));
    return err;
  };
  base::ReadFileResult crt = base::ReadFile(crtPath_);
  if (crt.err) return fail(base::Errorf("read certificate: %w", crt.err));
  base::ReadFileResult key = base::ReadFile(keyPath_);
  if (key.err) return fail(base::Errorf("read private key: %w", key.err));
  // Compares with the last good pair: after pair A, a broken B sets err but keeps A's PEM, so
  // restoring A's files matches here and just clears err.
  if (current && current->cert && crt.data == current->certPEM && key.data == current->keyPEM) {
    if (current->err) {
      auto next = std::make_shared<Snapshot>(*current);
      next->err = {};
      Publish(std::move(next));
    }
    return {};
  }
  tls::CertificateResult pair = tls::X509KeyPair(crt.data, key.data);
  if (pair.err) return fail(base::Errorf("parse certificate pair: %w", pair.err));
  // A fresh snapshot has an empty err, so success also clears an earlier failure.
  auto next = std::make_shared<Snapshot>();
  next->cert = std::move(pair.cert);
  next->certPEM = std::move(crt.data);
  next->keyPEM = std::move(key.data);
  Publish(std::move(next));
  return {};
}

base::Error Server::ReloadError() const {
  std::shared_ptr<const Snapshot> s = state_.load();
  // Null when no key pair was configured, as nothing is then published.
  return s ? s->err : base::Error{};
}

}  // namespace qev::plugin::client::httpsserver
