// The HTTPS server of the TLS-terminating bridge plugins: TLS settings whose certificate comes
// from two PEM files and can be reloaded while the server runs, and the misdirected-request
// check.
//
// With both files given, `New` loads them once (`Reload`) and every handshake presents the
// certificate of the snapshot current at that moment; otherwise a random self-signed certificate
// is made and `Reload` does nothing. A reload that fails keeps the last good certificate and
// reports its error through `ReloadError` until a later reload succeeds; a reload of unchanged
// files parses nothing.
//
// Requests whose TLS server name and Host (both canonical) differ get 421 with no body; a
// handshake without a server name is never refused.
//
// Snapshots are published atomically and never changed afterwards: handshakes read them without
// a lock; reloads are serialised by `reloadMu_`. Every call is safe from any number of tasks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/http/handler.h"
#include "platform/tls/tls.h"

namespace qev::plugin::client::httpsserver {

class Server {
 public:
  struct NewResult;
  static NewResult New(platform::http::HandlerPtr handler, std::string crtPath, std::string keyPath,
                       bool enableHTTP2);

  base::Error Reload();
  base::Error ReloadError() const;

  // The handler with the misdirected-request check, and the TLS settings of every connection.
  const platform::http::HandlerPtr& handler() const { return handler_; }
  const platform::tls::ServerConfig& tls_config() const { return tlsConfig_; }

  struct [[nodiscard]] Snapshot {
    std::optional<platform::tls::Certificate> cert;
    std::string certPEM, keyPEM;
    base::Error err;
  };

 private:
  void Publish(std::shared_ptr<const Snapshot> s) { state_.store(std::move(s)); }

  platform::http::HandlerPtr handler_;
  std::string crtPath_, keyPath_;
  platform::tls::ServerConfig tlsConfig_;
  base::Mutex reloadMu_;
  std::atomic<std::shared_ptr<const Snapshot>> state_;
};

struct [[nodiscard]] Server::NewResult {
  std::shared_ptr<Server> server;
  base::Error err;
};

// `handler` behind the misdirected-request check.
platform::http::HandlerPtr WithMisdirectedRequestCheck(platform::http::HandlerPtr handler);

}  // namespace qev::plugin::client::httpsserver
