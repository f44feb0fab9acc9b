// The udp and sudp proxy kinds: a local UDP service published through work connections that
// carry `UDPPacket` messages, each with the payload and the address of the public sender. The
// local side is the packet forwarder (proto/udp): one local socket per sender, replies sent back
// over the same work connection addressed to that sender. A `Ping` every 30 s keeps the work
// connection in use.
//
// udp: one work connection at a time; a new one closes the previous one and its queues. Two that
// arrive at the same moment are taken one after the other, so exactly one set stays live; one
// that arrives after `Close` is closed at once. sudp: every work connection is independent and
// lives until it fails or the proxy closes; `Close` ends them all through their heartbeat tasks.
//
// Each work connection has a writer, a reader and a heartbeat task and the forwarder's tasks;
// they hold what they use alive and end when the connection's queues are closed. Every
// operation may be called from any task. Time comes from the session's clock.
#pragma once

#include <memory>
#include <mutex>

#include "base/addr.h"
#include "base/chan.h"
#include "base/signal.h"
#include "client/proxy/proxy.h"
#include "pkg/proto/udp/udp.h"

namespace qev::client::proxy {

inline constexpr size_t kUDPQueueSize = 1024;
inline constexpr base::Duration kUDPHeartbeatInterval = std::chrono::seconds(30);

// The queues of one UDP work connection: packets to the local service, and what goes back to
// the server (the forwarder's replies, and the heartbeat's pings). Closing it closes all three
// and wakes every task that waits on them.
struct UDPQueues {
  proto::udp::PacketQueue readCh{kUDPQueueSize};
  proto::udp::PacketQueue sendCh{kUDPQueueSize};
  base::Chan<msg::MessagePtr> pingCh{1};
  base::DoneSignal closed;

  void Close() {
    closed.Close();
    readCh.Close();
    sendCh.Close();
    pingCh.Close();
  }
};

// What the two kinds share: the base and the local service's address, resolved by `Run`. They
// take no plugin and no work-connection callback.
class LocalUDPProxy : public Proxy {
 public:
  explicit LocalUDPProxy(BaseProxyPtr base) : base_(std::move(base)) {}
  // Resolves the local service's address; its error fails the start.
  base::Error Run() override;
  void SetInWorkConnCallback(WorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }
  plugin::client::PluginPtr GetPlugin() const override { return nullptr; }

 protected:
  base::UDPAddr localAddr() const;

  BaseProxyPtr base_;

 private:
  base::UDPAddr localAddr_;  // under the base's lock
};

class UDPProxy final : public LocalUDPProxy {
 public:
  using LocalUDPProxy::LocalUDPProxy;
  void Close() override;
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override;

 private:
  void closeWorkConnLocked();

  std::mutex inWorkConnMu_;  // one InWorkConn at a time
  // Under the base's lock:
  std::shared_ptr<UDPQueues> queues_;
  base::ConnPtr workConn_;
  bool closed_ = false;   // the current work connection and queues are closed
  bool stopped_ = false;  // Close has run: no work connection is taken any more
};

class SUDPProxy final : public LocalUDPProxy {
 public:
  using LocalUDPProxy::LocalUDPProxy;
  void Close() override;
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override;

 private:
  base::DoneSignal closeCh_;
};

// The udp proxy of a UDPProxyConfig record, else nullptr.
ProxyPtr NewUDPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg);
// The sudp proxy of an SUDPProxyConfig record, else nullptr.
ProxyPtr NewSUDPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg);

}  // namespace qev::client::proxy
