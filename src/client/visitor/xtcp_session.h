// Tunnel sessions of the xtcp visitor: a peer-to-peer tunnel over a punched UDP socket, KCP with
// the multiplexer (client side) or QUIC (client side), whose streams serve local users.
//
// States: none, then built after a successful `Init`, none again after `Close`. `Init` stores
// the new tunnel and closes one that was still stored (a start event can race a keep-open
// check), so at most one tunnel lives per session. `OpenConn` takes the read lock; `Init` and
// `Close` the write lock, and never close a tunnel while holding it.
//
// Every operation may be called from any task.
#pragma once

#include <memory>
#include <shared_mutex>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"
#include "pkg/config/v1/common.h"
#include "platform/quic/quic.h"
#include "yamux/session.h"

namespace qev::client::visitor {

inline const base::Error errNoTunnelSession = base::NewError("no tunnel session");

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // Ends the tunnel and releases its socket; nothing without a tunnel; idempotent.
  virtual void Close() = 0;
  // Builds the tunnel over the socket MakeHole returned (which the session then owns).
  virtual base::Error Init(base::UDPConnPtr conn, const base::UDPAddr& peer) = 0;
  // One stream of the tunnel; errNoTunnelSession without one.
  virtual base::ConnResult OpenConn(const base::Context& ctx) = 0;
};
using TunnelSessionPtr = std::shared_ptr<TunnelSession>;

class KCPTunnelSession final : public TunnelSession {
 public:
  void Close() override;
  base::Error Init(base::UDPConnPtr conn, const base::UDPAddr& peer) override;
  base::ConnResult OpenConn(const base::Context& ctx) override;

 private:
  base::SharedMutex mu_;
  std::shared_ptr<yamux::Session> session_ GUARDED_BY(mu_);
  base::ConnPtr kcp_ GUARDED_BY(mu_);
  base::UDPConnPtr lConn_ GUARDED_BY(mu_);
};

class QUICTunnelSession final : public TunnelSession {
 public:
  // `ctx` bounds the handshakes (the visitor's context); `clientCfg` gives `transport.quic`.
  QUICTunnelSession(base::Context ctx, std::shared_ptr<const config::v1::ClientCommonConfig> cfg)
      : ctx_(std::move(ctx)), clientCfg_(std::move(cfg)) {}
  void Close() override;
  base::Error Init(base::UDPConnPtr conn, const base::UDPAddr& peer) override;
  // Waits for the peer's stream credit for as long as `ctx` allows.
  base::ConnResult OpenConn(const base::Context& ctx) override;

 private:
  const base::Context ctx_;
  const std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg_;
  base::SharedMutex mu_;
  platform::quic::ConnectionPtr session_ GUARDED_BY(mu_);
  base::UDPConnPtr listenConn_ GUARDED_BY(mu_);
};

}  // namespace qev::client::visitor
