// The xtcp proxy kind: a local TCP service published for peer-to-peer access. A work connection
// of this kind is no user session but the relay server's request to punch a hole for one
// visitor: it carries one `NatHoleSid`; the proxy then discovers its addresses, exchanges them
// with the server, punches the hole, reports the outcome (`NatHoleReport`) and serves the
// visitor's streams over the punched socket (KCP with the multiplexer, or QUIC), each stream
// handled like a TCP work connection but protected with the proxy's secret key.
//
// A QUIC tunnel takes one connection, and only from the address the hole was punched with.
// The proxy tracks its tunnels: `Close` ends every attempt and tunnel and the streams they
// serve, so a stopped client leaves no tunnel into the local service. Each work connection's
// attempt runs on the calling task and returns once its tunnel and its stream tasks have ended.
//
// Thread-safety: every operation may be called from any task; attempts run side by side.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/mutex.h"
#include "base/net.h"
#include "client/proxy/proxy.h"
#include "pkg/msg/readwriter.h"

namespace qev::client::proxy {

class XTCPProxy final : public Proxy, public std::enable_shared_from_this<XTCPProxy> {
 public:
  XTCPProxy(BaseProxyPtr base, std::shared_ptr<const config::v1::XTCPProxyConfig> cfg);

  // Closes the base, cancels every attempt and ends every tunnel.
  void Close() override;
  // One hole-punching attempt, then the tunnel until it ends; closes `conn` on every exit.
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override;
  base::Error Run() override { return base_->Run(); }
  void SetInWorkConnCallback(WorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }
  plugin::client::PluginPtr GetPlugin() const override { return base_->GetPlugin(); }

  // The `NatHoleClient` proxy name: the client's `user`, a point, the name; or just the name.
  std::string natHoleProxyName() const;

 private:
  // What ends one live tunnel.
  using Closer = std::function<void()>;
  // Registers `closer`; false (and nothing registered) once the proxy is closed.
  bool track(const std::shared_ptr<Closer>& closer);
  void untrack(const std::shared_ptr<Closer>& closer);

  void listenByKCP(base::UDPConnPtr punched, const base::UDPAddr& peer,
                   const msg::StartWorkConn& m);
  void listenByQUIC(base::UDPConnPtr punched, const base::UDPAddr& peer,
                    const msg::StartWorkConn& m);
  // Serves one stream of a tunnel like a work connection; out of memory, it is closed alone.
  void serveStream(const base::ConnPtr& stream, const msg::StartWorkConn& m);

  const BaseProxyPtr base_;
  const std::shared_ptr<const config::v1::XTCPProxyConfig> cfg_;
  base::Context ctx_;  // ends with Close
  base::CancelFunc cancel_;

  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<Closer>> tunnels_ GUARDED_BY(mu_);
};

ProxyPtr NewXTCPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg);

// The `NatHoleSid` at the start of an xtcp work connection, in the framing of `wireProtocol`.
base::Error readNatHoleSid(const base::ConnPtr& conn, std::string_view wireProtocol,
                           msg::NatHoleSid* out);

}  // namespace qev::client::proxy
